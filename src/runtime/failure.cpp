/*
 * Turns what is left of a failed engine into one sentence for the user. The log path picks the
 * newest lines that carry an error word, joins them and tries a fixed table of known causes on
 * them; without a match, those lines are quoted behind the caller's own words. The exit status and
 * the start error are worded separately, without looking at the log.
 */
#include "runtime/failure.h"

#include <fmt/format.h>

#include <array>

namespace velmoran::runtime {

namespace {

// Matched as substrings of a lower-cased line, so each entry must itself be lower case. "error"
// also finds "ErrorOutOfDeviceMemory".
constexpr std::array<std::string_view, 7> kErrorWords = {"error",         "failed", "cannot", "unable",
                                                         "out of memory", "assert", "abort"};

// Where the driver-too-old sentence sends the user for a new NVIDIA driver.
constexpr std::string_view kNvidiaDriversAddress = "https://www.nvidia.com/drivers";

// How many of the newest error lines a sentence quotes.
constexpr std::size_t kQuotedLines = 3;

struct Rule {
    // Lower case as well, since the text searched has been lowered. A pattern is tried only on
    // lines that error_words let through.
    std::array<std::string_view, 4> patterns;  // empty entries are unused
    // Has no final period; explain_engine_failure adds it.
    std::string message;
};

// Tried in this order on the selected lines; the first whose pattern occurs wins.
const std::array<Rule, 5>& rules() {
    // Built on the first call and shared afterwards. Order matters when several causes appear:
    // lines holding both "out of memory" and "invalid magic" get the memory sentence, because that
    // rule stands earlier.
    static const std::array<Rule, 5> table = {{
        {{"no kernel image is available", "unsupported gpu architecture"},
         "This NVIDIA graphics card isn't supported by the engine in use. Please send us a report (Report a "
         "problem) so we can fix it"},
        {{"driver version is insufficient", "cudaerrorinsufficientdriver"},
         fmt::format("The NVIDIA graphics driver is too old for this engine. Update it ({} or your system's "
                     "driver packages) and try again",
                     kNvidiaDriversAddress)},
        {{"out of memory", "erroroutofdevicememory", "cudamalloc failed", "failed to allocate"},
         "There isn't enough memory for this model. Close other apps, or pick a smaller model or a smaller "
         "context size"},
        {{"unknown model architecture"}, "The engine doesn't support this model yet. Pick another model"},
        {{"invalid magic", "failed to read magic", "not within the file bounds"},
         "The model file is damaged or incomplete. Delete the model and download it again"},
    }};
    return table;
}

// Changes only A to Z and leaves other bytes alone, so UTF-8 text passes through intact whatever
// the locale.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

bool error_words(std::string_view line) {
    const std::string lowered = ascii_lower(line);
    for (auto word : kErrorWords)
        if (lowered.find(word) != std::string::npos) return true;
    return false;
}

std::vector<std::string> collect_error_lines(const std::vector<std::string>& lines, std::size_t limit) {
    std::vector<std::string> picked;
    // Walks from the newest line back and stops as soon as `limit` lines are found; a limit of 0
    // gives an empty list.
    for (auto it = lines.rbegin(); it != lines.rend() && picked.size() < limit; ++it)
        if (error_words(*it)) picked.push_back(*it);
    return picked;
}

std::string explain_engine_failure(LogTail& tail, std::string_view subject, std::string_view detail) {
    std::vector<std::string> picked;
    // A tail that yields no lines is treated like one without error lines: `picked` stays empty
    // and the short sentence follows.
    if (auto lines = tail.lines()) picked = collect_error_lines(*lines, kQuotedLines);
    if (picked.empty()) return fmt::format("{} {}.", subject, detail);

    const std::string joined = fmt::format("{}", fmt::join(picked, " | "));
    // The lowered copy serves only the search; the fallback quotes `joined` with its original
    // spelling.
    const std::string lowered = ascii_lower(joined);
    // The rules form the outer loop, so an earlier rule that fits an older line beats a later rule
    // that fits the newest.
    for (const auto& rule : rules())
        for (auto pattern : rule.patterns)
            if (!pattern.empty() && lowered.find(pattern) != std::string::npos) return rule.message + ".";
    return fmt::format("{} {}. {}", subject, detail, joined);
}

std::string exit_detail(const proc_guard::ExitStatus& status) {
    // A nonzero signal decides alone and the code is then ignored: signal 9 gives "signal 9",
    // while signal 0 with code 1 gives "exit code 1".
    if (status.signal != 0) return fmt::format("signal {}", status.signal);
    return fmt::format("exit code {}", status.code);
}

std::string engine_blocked_message(std::string_view prefix, const Error& spawn_error) {
    return fmt::format("{}: {}", prefix, spawn_error.message);
}

std::optional<std::string> spawn_error_message(std::optional<int> exit_code) {
    // An empty optional compares unequal to any number, so a missing exit code falls through to
    // none.
    if (exit_code == kLoaderExitCode) return std::string(kMissingLibrarySentence);
    return std::nullopt;
}

}  // namespace velmoran::runtime
