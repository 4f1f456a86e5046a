/*
 * Collects the tail of a folder's log files and a line about the hardware, writes them with the
 * user's text into one JSON body, and posts that body. read_tail and hardware_line fill the
 * ReportFacts that report_facts_task returns; report_body joins those facts with the Report, and
 * the string it gives has the form post_report sends. No state is kept between calls, so the steps
 * are tied only by the values handed from one to the next. Gathering leaves out what can't be
 * read, while sending returns its failure as a sentence.
 */
#include "updates/report.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "json/value.h"
#include "json/writer.h"
#include "json/reader.h"
#include "runtime/probe.h"
#include "web/failure_text.h"

namespace velmoran::feedback {

namespace fs = std::filesystem;

namespace {

#if defined(__x86_64__)
constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArchitecture = "aarch64";
#else
constexpr std::string_view kArchitecture = "unknown";
#endif

// A refusal's body is read for its message; a longer one is not a message.
constexpr std::size_t kMaxRefusalBytes = 1u << 20;

struct LogFile {
    timespec modified{};
    std::string name;  // within the one folder, so names order as the paths do
};

// The name breaks ties between equal times, so the order never depends on how readdir happens to
// list the folder.
bool older(const LogFile& a, const LogFile& b) {
    return std::tie(a.modified.tv_sec, a.modified.tv_nsec, a.name) <
           std::tie(b.modified.tv_sec, b.modified.tv_nsec, b.name);
}

// The extension "log" exactly, as a path's extension is: ".log" alone is a name without one.
bool has_log_extension(std::string_view name) {
    return name.size() > 4 && name.ends_with(".log");
}

std::vector<LogFile> log_files(const fs::path& folder) {
    std::vector<LogFile> files;
    DIR* dir = ::opendir(folder.c_str());
    // A folder that can't be opened counts as one without logs, and read_tail then gives an empty
    // string.
    if (!dir) return files;
    const int fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (!has_log_extension(entry->d_name)) continue;
        struct stat st {};
        // Flag 0 follows links, so a link counts with its target's time. A dangling link, or a
        // file removed since it was listed, is left out.
        if (::fstatat(fd, entry->d_name, &st, 0) != 0) continue;
        // The name is copied here because the next readdir may overwrite the entry.
        files.push_back({st.st_mtim, entry->d_name});
    }
    ::closedir(dir);
    std::sort(files.begin(), files.end(), older);
    return files;
}

// Up to `take` bytes from `at` to the end; none when the read fails.
std::optional<std::string> read_from(int fd, off_t at, std::size_t take) {
    if (::lseek(fd, at, SEEK_SET) != at) return std::nullopt;
    std::string bytes(take, '\0');
    std::size_t got = 0;
    // One read may return fewer bytes than asked for, so reading goes on until `take` is filled or
    // the file ends.
    while (got < take) {
        const ssize_t n = ::read(fd, bytes.data() + got, take - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;  // the file shrank since it was measured
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace

std::string read_tail(const fs::path& folder, std::size_t limit) {
    const std::vector<LogFile> files = log_files(folder);
    std::vector<std::string> pieces;  // newest first
    std::size_t remaining = limit;
    for (auto file = files.rbegin(); file != files.rend() && remaining > 0; ++file) {
        UniqueFd fd(::open((folder / file->name).c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) continue;
        struct stat st {};
        // A failed fstat counts as length zero, which gives an empty piece and uses up none of the
        // limit.
        const std::uint64_t length =
            ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        // With a limit of 100, a newest file of 60 bytes is taken whole; an older one of 500 then
        // gives its last 40, from offset 460.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length, remaining));
        auto piece = read_from(fd.get(), static_cast<off_t>(length - take), take);
        if (!piece) continue;
        // What was really read is subtracted, so a file that shrank leaves its room to older ones.
        remaining -= piece->size();
        pieces.push_back(std::move(*piece));
    }
    std::string joined;
    joined.reserve(limit - remaining);
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece)
        joined += *piece;
    // The cut can fall inside a character: of "é" (C3 A9) only A9 may remain, and it is dropped
    // instead of showing as U+FFFD. Decoding waits until the pieces are joined.
    return utf8::lossy(utf8::skip_continuations(joined));
}

std::string hardware_line(const std::optional<std::string>& brand, std::uint64_t total_memory_bytes) {
    std::string_view processor = brand ? white_space::trim(*brand) : std::string_view();
    if (processor.empty()) processor = "unknown CPU";
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    std::uint64_t gib = total_memory_bytes / kGiB;
    const std::uint64_t rest = total_memory_bytes % kGiB;
    // An exact half rounds up only from an odd count: 15.5 gives 16, and 16.5 stays 16.
    if (rest > kGiB / 2 || (rest == kGiB / 2 && gib % 2 == 1)) ++gib;
    return fmt::format("{}, {} GB, {}", processor, gib, kArchitecture);
}

ReportFacts report_facts_task(const fs::path& log_folder, bool include_logs) {
    ReportFacts facts;
    if (include_logs) facts.logs = read_tail(log_folder, kLogTailBytes);
    facts.os = account::os_name();
    const probe::CpuBrand cpu = probe::cpu_brand();
    facts.hardware = hardware_line(cpu.brand, cpu.total_memory_bytes);
    return facts;
}

namespace {

// Absent and empty stay apart: logs not asked for become null, while a folder without logs gives
// "".
json::Value text_or_null(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

std::string report_body(const Report& report, const ReportFacts& facts) {
    json::Array images;
    images.reserve(report.images.size());
    for (const auto& image : report.images)
        images.emplace_back(image);
    return json::to_text(json::Value(json::Object{
        {"appVersion", VELMORAN_VERSION},
        {"crash", text_or_null(report.crash)},
        {"hardware", facts.hardware},
        {"images", std::move(images)},
        {"logs", text_or_null(facts.logs)},
        {"model", text_or_null(report.model)},
        {"os", facts.os},
        {"text", report.text},
    }));
}

Result<void> post_report(account::AuthorizedRequest request, std::string body, std::chrono::milliseconds limit) {
    // The limit has to be set before the request is moved into open_blocking below.
    request.request.limits.total = limit;
    request.request.headers.push_back({"Content-Type", "application/json"});
    request.request.body = std::move(body);
    auto opened = request.client->open_blocking(std::move(request.request));
    if (!opened) return fail(web::network_error_text("Couldn't reach Velmoran", opened.error()));
    const std::shared_ptr<http::Transfer> transfer = std::move(*opened);
    const int status = transfer->head().status;
    if (transfer->head().success()) return {};  // the body is not read; dropping the transfer ends it

    std::string answer;
    bool whole = false;
    for (;;) {
        ByteStreamItem item = transfer->body().pop();
        if (auto* chunk = std::get_if<ByteChunk>(&item)) {
            // The size is tested before appending, so `answer` never grows past the cap. Leaving
            // here keeps `whole` false.
            if (answer.size() + chunk->bytes.size() > kMaxRefusalBytes) break;
            answer += chunk->bytes;
            continue;
        }
        // Only a proper end of stream makes the answer whole; a body that broke off is not parsed.
        whole = std::holds_alternative<StreamEnd>(item);
        break;
    }
    transfer->body().close();
    if (whole) {
        // An answer that isn't a JSON object with a string `message`, such as an HTML error page,
        // falls through to the sentence with the status.
        if (auto value = json::parse(answer); value && value->is_object())
            if (const json::Value* message = value->as_object().find("message"); message && message->is_string())
                return fail(message->as_string());
    }
    return fail("The report wasn't sent ({}).", status);
}

}  // namespace velmoran::feedback
