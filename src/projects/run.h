// run.h: one command line run in a project folder, its output streamed as it arrives and kept in
// part, ended by its own exit, a time limit or a stop, and never leaving a process behind.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "framework/channel.h"
#include "framework/clock.h"
#include "framework/runtime.h"
#include "json/record.h"
#include "proc/guard.h"
#include "projects/child_output.h"
#include "relay/cancel_registry.h"

namespace velmoran::project_run {

// How one command line ended. At most one of timed_out and stopped is set, and then exit_code is none.
struct RunResult {
    std::optional<std::int32_t> exit_code;
    std::string output;
    double seconds = 0;
    bool timed_out = false;
    bool stopped = false;
    bool cut = false;
};

// A command line is one line a person could type, not a script.
inline constexpr std::size_t kMaxCommandBytes = 2'000;
inline constexpr std::uint64_t kDefaultTimeoutSecs = 120;
inline constexpr std::uint64_t kMaxTimeoutSecs = 600;
// Beyond this much output a run keeps its start and its latest end: the start holds the first error,
// the end the summary.
inline constexpr std::size_t kKeptBytes = 1'048'576;
inline constexpr std::size_t kKeptHalf = kKeptBytes / 2;

inline constexpr std::string_view kBadCommandText = "Give one command line to run.";

// The sentence of a child whose output can't be taken.
std::string_view no_output_error();

// The time limit of each command: 120 s when none is given, at most 600 s, 0 stays 0.
std::chrono::seconds time_limit(std::optional<std::uint64_t> timeout_secs);

// Elapsed time in seconds to one decimal place, halves away from zero.
double rounded_seconds(std::chrono::steady_clock::duration elapsed);

// The output of one run as it is kept: the first bytes whole up to the cap, then the first half and a
// ring of the latest half. Nothing is ever moved within a buffer, however long the run goes on.
class KeptOutput {
public:
    void push(std::string_view chunk);
    bool cut() const { return cut_; }
    // The kept bytes in order, the head then the ring from its oldest byte, taken out: the head's own
    // buffer becomes the answer, so a megabyte of output is not held twice. Leaves nothing kept.
    std::string take();

private:
    void ring_append(std::string_view bytes);

    std::string head_;
    std::string ring_;      // kKeptHalf bytes once cut
    std::size_t next_ = 0;  // where the ring's next byte goes, which is also its oldest byte
    bool cut_ = false;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

struct RunSettings {
    std::filesystem::path folder;
    std::string command_line;  // as given: trimmed and checked here
    Environment extra_env;     // set after the run's own variables, in order
    std::chrono::seconds limit{kDefaultTimeoutSecs};
};

// Runs one command line through /bin/sh in `folder`. Each chunk read goes to `output` as one JSON
// string; the answer is the RunResult or a sentence. Neither registers nor finishes the stop signal.
boost::asio::awaitable<Result<RunResult>> run_command_line(framework::Runtime& runtime,
                                                           framework::Clock& clock, RunSettings settings,
                                                           StopSignal stop, framework::Channel output);

// Ends the child and every process of its tree on the blocking pool, and waits for that. None: nothing.
boost::asio::awaitable<void> kill_process_tree(framework::Runtime& runtime,
                                               std::shared_ptr<proc_guard::Process> process);

}  // namespace velmoran::project_run

namespace velmoran::json {

template <>
struct Describe<project_run::RunResult> {
    using T = project_run::RunResult;
    static constexpr auto record = json::record<T>(
        "RunResult", json::optional("exitCode", &T::exit_code), json::field("output", &T::output),
        json::field("seconds", &T::seconds), json::field("timedOut", &T::timed_out),
        json::field("stopped", &T::stopped), json::field("cut", &T::cut));
};

}  // namespace velmoran::json

namespace velmoran::project_run {

// The result as its JSON object: six keys in order, exitCode null when there is none.
inline std::string run_result_to_json(const RunResult& result) {
    return json::to_text(result);
}

}  // namespace velmoran::project_run
