// support.h: the headless app on a manual clock with files to pick, preview and import, as the data
// workspace's frontend does it.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "data/store/support.h"
#include "json/reader.h"
#include "support/files.h"

namespace velmoran::dataimport_test {

namespace fs = std::filesystem;

inline fs::path fixture(std::string_view name) {
    return fs::path(VELMORAN_IMPORT_FIXTURES) / std::string(name);
}

inline json::Value parsed(const std::string& text) {
    auto value = json::parse(text);
    if (!value) throw std::runtime_error("not JSON: " + text);
    return std::move(*value);
}

struct ImportApp : datastore_test::App {
    testing::TempDir folder;

    fs::path write(std::string_view name, std::string_view bytes) {
        const fs::path path = folder / std::string(name);
        test::write_file(path, bytes);
        return path;
    }
    // A file of `size` zero bytes, made without writing them.
    fs::path sized(std::string_view name, std::uint64_t size) {
        const fs::path path = write(name, "");
        fs::resize_file(path, size);
        return path;
    }
    // data_pick answering the dialog with these paths: the answer's JSON text.
    std::string pick(std::vector<fs::path> paths) {
        app.dialogs().queue_answer(std::move(paths));
        return invoke("data_pick");
    }
    // The token of one picked file (empty when its preview failed).
    std::string token_of(const fs::path& path) {
        const json::Value entries = parsed(pick({path}));
        const json::Value& entry = entries.as_array().at(0);
        if (!entry.get("error")->is_null()) return {};
        return entry.get("token")->as_string();
    }
    std::string import(const fs::path& path, std::string_view rest = R"("name":"","sheets":[])") {
        const std::string token = token_of(path);
        return invoke("data_import", R"({"token":")" + token + R"(",)" + std::string(rest) + "}");
    }
    std::vector<std::string> progress() {
        std::vector<std::string> out;
        for (const auto& event : app.capture().events())
            if (event.name == "data-import-progress") out.push_back(event.payload);
        return out;
    }
    std::vector<std::string> stored_files() {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(store().files, ec))
            out.push_back(entry.path().filename().string());
        return out;
    }
};

}  // namespace velmoran::dataimport_test
