/*
 * Writes log records to one current file and, when that would grow past a limit, renames it with a
 * UTC time stamp and starts a new one, keeping a bounded number of old files. install() opens the
 * file and sets a sink that formats each record and hands it to append(), which reopens or rotates
 * as needed. The open handle and its known size are the shared state: a null handle means that the
 * next append has to reopen first.
 */
#include "log/file.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "base/os_error.h"

namespace velmoran::log {

namespace fs = std::filesystem;

namespace {

std::tm utc(std::chrono::system_clock::time_point at) {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm out{};
    gmtime_r(&t, &out);
    return out;
}

// A rotated file of the folder, with its place in time: the time stamp text, and within one stamp the
// ".bak" files (oldest first by number) before the plain rotated file.
struct Rotated {
    std::string stamp;
    // Order within one stamp, lowest is oldest: ".log.bak" is 1, ".log.2.bak" is 2, and the plain
    // ".log" comes last with kPlainRank.
    std::uint64_t rank;
    fs::path path;
};

constexpr std::uint64_t kPlainRank = UINT64_MAX;

// "<stem>_<stamp>.log", "<stem>_<stamp>.log.bak" or "<stem>_<stamp>.log.<n>.bak".
std::optional<Rotated> parse_rotated(std::string_view stem, const fs::path& path) {
    std::string name = path.filename().string();
    std::string_view rest = name;
    // The underscore is required, so the current "<stem>.log" isn't taken for a rotated file and
    // prune() can't remove it.
    if (!rest.starts_with(stem) || !rest.substr(stem.size()).starts_with("_")) return std::nullopt;
    rest.remove_prefix(stem.size() + 1);
    if (rest.ends_with(".log"))
        return Rotated{std::string(rest.substr(0, rest.size() - 4)), kPlainRank, path};
    if (!rest.ends_with(".bak")) return std::nullopt;
    rest.remove_suffix(4);
    std::uint64_t rank = 1;
    auto log_at = rest.rfind(".log");
    if (log_at == std::string_view::npos) return std::nullopt;
    std::string_view number = rest.substr(log_at + 4);
    if (!number.empty()) {
        // A dot and one to nine digits. The largest rank is thus 999,999,999, which can't overflow
        // and stays below kPlainRank.
        if (number.size() < 2 || number[0] != '.' || number.size() > 10) return std::nullopt;
        rank = 0;
        for (char c : number.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            rank = rank * 10 + static_cast<std::uint64_t>(c - '0');
        }
    }
    return Rotated{std::string(rest.substr(0, log_at)), rank, path};
}

bool path_exists(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point at, Level level, std::string_view target,
                        std::string_view message) {
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. The newline is part of the
    // record, so its length counts towards the file's size.
    std::tm t = utc(at);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", t.tm_year + 1900, t.tm_mon + 1,
                       t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, target, level_name(level), message);
}

RotatingFile::RotatingFile(Options options) : options_(std::move(options)) {
    if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

RotatingFile::~RotatingFile() {
    if (file_) std::fclose(file_);
}

fs::path RotatingFile::current_path() const {
    return options_.folder / (options_.stem + ".log");
}

Result<std::unique_ptr<RotatingFile>> RotatingFile::open(Options options) {
    std::unique_ptr<RotatingFile> file(new RotatingFile(std::move(options)));
    std::error_code ec;
    fs::create_directories(file->options_.folder, ec);
    if (ec) return fail("cannot create the log folder {}: {}", file->options_.folder.string(), ec.message());
    TRY(file->reopen());
    // A file left full by an earlier run is rotated at once. The prune after it runs in either
    // case, so a lowered keep takes effect on opening.
    if (file->size_ >= file->options_.max_bytes) TRY(file->rotate());
    TRY(file->prune(file->options_.keep));
    return file;
}

Result<void> RotatingFile::reopen() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    fs::path path = current_path();
    // Mode "a" puts each write at the end of the file, and "e" closes the descriptor in programs
    // started from this one.
    std::FILE* f = std::fopen(path.c_str(), "ae");
    if (!f) return fail("cannot open {}: {}", path.string(), os_error_text(errno));
    struct stat st;
    if (::fstat(fileno(f), &st) != 0) {
        int code = errno;
        std::fclose(f);
        return fail("cannot read the size of {}: {}", path.string(), os_error_text(code));
    }
    file_ = f;
    size_ = static_cast<std::uint64_t>(st.st_size);
    return {};
}

Result<void> RotatingFile::prune(std::size_t keep) {
    std::vector<Rotated> rotated;
    std::error_code ec;
    for (fs::directory_iterator it(options_.folder, ec), end; !ec && it != end; it.increment(ec))
        if (auto r = parse_rotated(options_.stem, it->path())) rotated.push_back(std::move(*r));
    if (ec) return fail("cannot list {}: {}", options_.folder.string(), ec.message());
    // The stamps rotate() writes are padded with zeros from year to second, so comparing them as
    // text puts them in order of time.
    std::sort(rotated.begin(), rotated.end(), [](const Rotated& a, const Rotated& b) {
        return a.stamp != b.stamp ? a.stamp < b.stamp : a.rank < b.rank;
    });
    // Written as a sum because size minus keep would wrap around when there are fewer files than
    // keep. With 7 files and keep 5 it removes the two oldest; with 3 files it removes none.
    for (std::size_t i = 0; i + keep < rotated.size(); ++i) {
        // False without an error means the file was already gone, which is as good as removed.
        if (!fs::remove(rotated[i].path, ec) && ec)
            return fail("cannot remove {}: {}", rotated[i].path.string(), ec.message());
    }
    return {};
}

Result<void> RotatingFile::rotate() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    fs::path current = current_path();
    if (path_exists(current)) {
        // Makes room for the file about to be added: with keep 5, four stay and the new one is the
        // fifth.
        TRY(prune(options_.keep > 0 ? options_.keep - 1 : 0));
        std::tm t = utc(options_.now());
        std::string rotated_name =
            fmt::format("{}_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", options_.stem, t.tm_year + 1900,
                        t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        fs::path rotated = options_.folder / rotated_name;
        // Two rotations within one second want the same name. The earlier file moves aside to
        // ".bak", then ".2.bak", ".3.bak" and so on, which are the ranks that parse_rotated reads
        // back.
        if (path_exists(rotated)) {
            // Never overwrite an older ".bak": each gets a name of its own.
            fs::path aside = options_.folder / (rotated_name + ".bak");
            for (unsigned n = 2; path_exists(aside); ++n)
                aside = options_.folder / fmt::format("{}.{}.bak", rotated_name, n);
            if (::rename(rotated.c_str(), aside.c_str()) != 0)
                return fail("cannot rename {}: {}", rotated.string(), os_error_text(errno));
        }
        if (::rename(current.c_str(), rotated.c_str()) != 0)
            return fail("cannot rename {}: {}", current.string(), os_error_text(errno));
    }
    return reopen();
}

void RotatingFile::append(std::string_view line) {
    if (!file_ && !reopen()) return;
    // With a limit of 100 and 90 bytes written, a line of 10 still fits and one of 20 rotates
    // first. An empty file isn't rotated, so a line longer than the limit gets a file to itself
    // instead of rotating for nothing. If rotation fails, the record is dropped.
    if (size_ != 0 && size_ + line.size() > options_.max_bytes && !rotate()) return;
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
        // A short write leaves the size unknown; the next record reopens and asks the file system.
        std::fclose(file_);
        file_ = nullptr;
        return;
    }
    size_ += line.size();
}

Result<void> install(Outputs outputs) {
    Now now = outputs.now ? outputs.now : Now([] { return std::chrono::system_clock::now(); });
    // Shared because the sink's lambda holds it, which keeps the file open as long as the sink
    // exists. If opening fails, TRY returns the error before set_sink is reached, so the previous
    // sink stays.
    std::shared_ptr<RotatingFile> file = TRY(RotatingFile::open({.folder = outputs.folder, .now = now}));
    bool to_stdout = outputs.to_stdout;
    set_sink([file, to_stdout, now](Level level, std::string_view target, std::string_view message) {
        std::string line = format_line(now(), level, target, message);
        if (to_stdout) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
        file->append(line);
    });
    return {};
}

}  // namespace velmoran::log
