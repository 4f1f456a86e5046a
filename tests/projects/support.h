// support.h: a project tree in /tmp registered with a headless app, for the project command tests.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "json/reader.h"
#include "proc/tree.h"
#include "relay/buffer.h"
#include "support/files.h"
#include "support/test_app.h"

namespace velmoran::projects::test {

namespace fs = std::filesystem;
using velmoran::test::write_file;

inline std::string json_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A JSON string of any text, control characters escaped.
inline std::string as_json(std::string_view text) {
    return relay::json_string(text);
}

inline bool process_gone(pid_t pid) {
    auto info = proc_tree::read_process(pid);
    return !info || info->ended();
}

// Waits, in real time, until `done()` holds; false when it still does not after the wait limit.
template <class F>
bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + testing::kWaitLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Writes `data` at `path`, making the folders above it.
inline void put(const fs::path& path, std::string_view data) {
    fs::create_directories(path.parent_path());
    write_file(path, data);
}

class ProjectTree : public ::testing::Test {
protected:
    ProjectTree() : ProjectTree(testing::TestApp::Options{}) {}
    explicit ProjectTree(testing::TestApp::Options options)
        : root(fs::canonical(temp.path())), project(root / "proj"), app(std::move(options)) {
        fs::create_directories(project);
    }

    // Opens `folder` through the folder dialog and answers the new project's id.
    std::string open(const fs::path& folder) {
        app.dialogs().queue_answer(std::vector<fs::path>{folder});
        const std::string reply = app.invoke("project_pick");
        auto value = json::parse(reply);
        if (!value || !value->get("id")) {
            ADD_FAILURE() << reply;
            return {};
        }
        return value->get("id")->as_string();
    }
    std::string open() { return open(project); }

    // The reply of project_pick when the dialog answers `folder`.
    std::string pick(const fs::path& folder) {
        app.dialogs().queue_answer(std::vector<fs::path>{folder});
        return app.invoke("project_pick");
    }

    // The reply of `command` for the project `id` with further payload keys (a JSON object's inside).
    std::string call(std::string_view command, const std::string& id, std::string_view rest = "") {
        std::string payload = "{\"id\":" + json_text(id);
        if (!rest.empty()) payload += "," + std::string(rest);
        return app.invoke(command, payload + "}");
    }

    testing::TempDir temp;
    fs::path root;
    fs::path project;
    testing::TestApp app;
};

}  // namespace velmoran::projects::test
