#include "runtime/crt.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/runtime.h"

namespace velmoran::runtime {

namespace fs = std::filesystem;

namespace {

// The part of an ELF header that says what machine the program is for.
constexpr std::size_t kElfHeadBytes = 20;
constexpr unsigned char kElfClass64 = 2;
constexpr unsigned char kElfLittleEndian = 1;
constexpr unsigned kMachineX86_64 = 62;

// Whether the file is a 64-bit little-endian ELF object for x86-64; any read failure says no.
bool is_x86_64_elf(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::array<unsigned char, kElfHeadBytes> head{};
    if (!file.read(reinterpret_cast<char*>(head.data()), head.size())) return false;
    if (head[0] != 0x7F || head[1] != 'E' || head[2] != 'L' || head[3] != 'F') return false;
    if (head[4] != kElfClass64 || head[5] != kElfLittleEndian) return false;
    const unsigned machine = head[18] | (head[19] << 8);
    return machine == kMachineX86_64;
}

// The list file's names: a line feed separates them, a carriage return before it is dropped, and an
// empty line is a name too; a missing or unreadable file names nothing.
std::vector<std::string> read_list(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        names.push_back(std::move(line));
        at = end + 1;
    }
    return names;
}

void write_list(const fs::path& path, const std::set<std::string>& names) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << fmt::format("{}", fmt::join(names, "\n"));
}

struct Supply {
    fs::path source;
    std::string name;
};

}  // namespace

void provide_crt(const fs::path& engine_exe, const std::optional<fs::path>& source_folder) {
    const fs::path engine_folder = engine_exe.parent_path();
    if (engine_folder.empty() || !source_folder || source_folder->empty()) return;

    std::error_code ec;
    fs::directory_iterator it(*source_folder, ec);
    if (ec) return;
    const fs::path list_path = engine_folder / kCrtListName;
    const std::vector<std::string> listed = read_list(list_path);

    std::vector<Supply> chosen;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        const fs::path target = engine_folder / name;
        std::error_code status_ec;
        if (!fs::exists(fs::status(target, status_ec))) {
            chosen.push_back({it->path(), name});
            continue;
        }
        // An existing file the list doesn't name came with the engine: it is never ours to replace.
        if (std::find(listed.begin(), listed.end(), name) == listed.end()) continue;
        std::error_code target_ec, source_ec;
        const auto target_size = fs::file_size(target, target_ec);
        const auto source_size = fs::file_size(it->path(), source_ec);
        if (source_ec || target_ec || source_size != target_size) chosen.push_back({it->path(), name});
    }
    if (chosen.empty() || !is_x86_64_elf(engine_exe)) return;

    // The list names a file before it is copied, so a copy that fails half-way is still replaced later.
    std::set<std::string> names(listed.begin(), listed.end());
    for (const auto& supply : chosen)
        names.insert(supply.name);
    write_list(list_path, names);

    for (const auto& supply : chosen) {
        const fs::path temporary = engine_folder / fmt::format("{}.{}.part", supply.name, random_key());
        std::error_code copy_ec;
        if (fs::copy_file(supply.source, temporary, copy_ec)) {
            fs::rename(temporary, engine_folder / supply.name, copy_ec);
            if (!copy_ec) continue;
        }
        std::error_code ignored;
        fs::remove(temporary, ignored);
    }
}

}  // namespace velmoran::runtime
