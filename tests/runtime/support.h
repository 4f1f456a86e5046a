// support.h: small helpers of the runtime's tests: a temporary folder and files in it.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// A fake engine's record: its lines split at tabs, for the latest start only (from its last "argv").
inline std::vector<std::vector<std::string>> latest_record(const fs::path& record) {
    std::vector<std::vector<std::string>> lines;
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> parts;
        std::size_t at = 0;
        for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
            parts.push_back(line.substr(at, tab - at));
        parts.push_back(line.substr(at));
        if (parts[0] == "argv") lines.clear();
        lines.push_back(std::move(parts));
    }
    return lines;
}

}  // namespace velmoran::runtime::test
