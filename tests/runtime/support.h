// support.h: small helpers of the runtime's tests: a temporary folder and files in it.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace velmoran::runtime::test {

namespace fs = std::filesystem;

// The shared temporary folder of the tests; runtime tests name it as their own.
using TempDir = velmoran::testing::TempDir;

inline void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace velmoran::runtime::test
