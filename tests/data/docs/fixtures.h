// fixtures.h: the documents the build makes for these tests, and temporary files to read.
#pragma once
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace velmoran::data::docs::testing {

inline std::filesystem::path fixture_path(std::string_view name) {
    return std::filesystem::path(VELMORAN_DOC_FIXTURES) / std::string(name);
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string fixture(std::string_view name) {
    return read_file(fixture_path(name));
}

// A folder of its own under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        path_ =
            std::filesystem::temp_directory_path() / ("docs-test-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path write(std::string_view name, std::string_view bytes) const {
        auto path = path_ / std::string(name);
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace velmoran::data::docs::testing
