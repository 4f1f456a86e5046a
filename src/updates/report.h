// report.h: feedback reports. The log tail a report carries, the facts gathered about this computer,
// the report the frontend writes and the request body built from both, and the exchange with the
// account website's feedback route.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "base/error.h"
#include "json/record.h"

namespace velmoran::feedback {

// The most a log tail holds, counted before decoding.
inline constexpr std::size_t kLogTailBytes = 204'800;
// The most of a frontend error that reaches the log.
inline constexpr std::size_t kLoggedErrorBytes = 2'000;
// The whole exchange of one report, in place of the account client's usual limit.
inline constexpr auto kSendLimit = std::chrono::seconds(90);
inline constexpr std::string_view kFeedbackPath = "api/feedback";
inline constexpr std::string_view kLogTarget = "velmoran_lib::feedback";

// The last `limit` bytes of the "*.log" files of `folder` (the extension exactly: "LOG" and the
// logger's ".bak" files stay out), newest file last, decoded once as UTF-8 with U+FFFD for faults and
// without a partial character at the start. Files are taken newest first by modification time, then by
// path, each read from its tail only; once the limit is reached older files are not opened. A file
// that can't be opened, positioned or read is skipped. Blocking; never fails.
std::string read_tail(const std::filesystem::path& folder, std::size_t limit);

// "{brand}, {memory} GB, {arch}": the brand trimmed ("unknown CPU" when none or blank), the memory in
// whole 2^30 bytes rounded half to even, the build's architecture.
std::string hardware_line(const std::optional<std::string>& brand, std::uint64_t total_memory_bytes);

// What a report says about this computer.
struct ReportFacts {
    std::string os;
    std::string hardware;
    std::optional<std::string> logs;  // none unless asked for: then no log file is touched
};

// Gathers the facts; the log tail of `log_folder` only with `include_logs`. Blocking; never fails.
ReportFacts report_facts_task(const std::filesystem::path& log_folder, bool include_logs);

// A report as the frontend sends it.
struct Report {
    std::string text;
    std::vector<std::string> images;
    std::optional<std::string> model;
    bool includeLogs = false;
    std::optional<std::string> crash;
};

// The request body: the eight members in key order, compact, nulls written.
std::string report_body(const Report& report, const ReportFacts& facts);

// POSTs `body` as JSON through `request` within `limit` and judges the answer: a 2xx answer is
// accepted without reading its body; no answer gives the network sentence for "Couldn't reach
// Velmoran"; any other status the body's string `message`, else "The report wasn't sent ({status}).".
// Blocking.
Result<void> post_report(account::AuthorizedRequest request, std::string body, std::chrono::milliseconds limit);

}  // namespace velmoran::feedback

template <>
struct velmoran::json::Describe<velmoran::feedback::Report> {
    using T = velmoran::feedback::Report;
    static constexpr auto record = json::record<T>(
        "Report", json::field("text", &T::text), json::field("images", &T::images),
        json::optional("model", &T::model), json::field("includeLogs", &T::includeLogs),
        json::optional("crash", &T::crash));
};
