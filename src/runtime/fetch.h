// fetch.h: one engine archive from the engine mirror into a file, for both engines' installs. The head
// must come within the head limit and each piece of the body within the piece limit; the body is
// streamed to disk through a SHA-256, so the archive is never held in memory nor read a second time,
// and "downloading" is announced at most once per interval across all archives of one install.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "framework/runtime.h"
#include "runtime/runtime.h"

namespace velmoran::runtime {

// The frontend redraws its bar often enough at this pace, and a fast mirror doesn't flood the page.
inline constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// The sentences of one engine's downloads.
struct FetchTexts {
    std::string_view head_timed_out;  // no head within the head limit
    std::string_view stalled;         // no piece within the piece limit
    std::string_view open_subject;    // of web::network_error_text for a request that failed
    std::string_view body_subject;    // ... and for a body that broke off
    std::string_view http_status;     // "... (HTTP {} for {})": the status and the archive's name
};

// The counters of one install, run on across its archives.
struct FetchCounters {
    std::uint64_t received = 0;
    // The announced lengths of the answers so far; none once one announced none.
    std::optional<std::uint64_t> total = 0;
    // When "downloading" was last announced; start it one interval back so the first piece is told.
    std::chrono::steady_clock::time_point last_event{};
};

struct Fetch {
    Runtime& runtime;  // its client, pins and limits
    framework::Runtime& threads;
    const FetchTexts& texts;
    FetchCounters& counters;
    // Announces "downloading" with the counters as they stand.
    std::function<void()> downloading;
};

// GETs `url` (following the mirror's redirects) into `file`, created or truncated once the answer's
// head says 2xx, and gives the SHA-256 of the bytes written as 64 lower-case hex digits. Every failure
// is one of the texts' sentences or the system's text for the file.
boost::asio::awaitable<Result<std::string>> fetch_archive(Fetch& fetch, std::string url, std::string name,
                                                          std::filesystem::path file);

}  // namespace velmoran::runtime
