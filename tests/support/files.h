// files.h: small helpers shared by the tests: temporary folders, files, hex, Python models.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace velmoran::test {

// The interpreter the models run with: the system one, whatever python3 is first on PATH.
inline constexpr const char* kPython = "/usr/bin/python3";

using testing::TempDir;

inline void write_file(const std::filesystem::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

// Everything a descriptor gives until its end.
inline std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

inline std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

inline std::string unhex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// Runs a model script (a path under tests/) with `input` on its standard input; gives its standard output.
inline std::string run_model(std::string_view script, std::string_view input) {
    TempDir dir;
    write_file(dir / "in", input);
    std::string command = std::string(kPython) + " " + VELMORAN_TESTS_DIR + "/" + std::string(script) +
                          " < " + (dir / "in").string() + " > " + (dir / "out").string();
    int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    return read_file(dir / "out");
}

inline std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace velmoran::test
