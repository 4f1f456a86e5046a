// A terminal beside a bare pty: the terminal's shell prints SIZE bytes of text (100 MiB by default), which
// reach its channel as output messages, counted as they arrive; the reference runs the same pipeline on a
// pty of its own and reads it in this process with the same per-chunk hold-back and escaping. Prints both
// wall times and their ratio (target <= 1.5), then the keystroke-to-echo time of one character through
// project_term_write beside a write to the bare pty's master.
//
//   bench_project_term [SIZE]
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "headless_core.h"
#include "relay/buffer.h"
#include "stats.h"

namespace {

using namespace velmoran;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Printed after the text as two pieces, so that the echo of the typed line never matches it.
constexpr std::string_view kEndMark = "BENCHEND-OF-TEXT";

std::string pipeline(std::uint64_t size) {
    return "yes 'the quick brown fox jumps over the lazy dog, again and again' | head -c " + std::to_string(size) +
           "; printf '%s%s\\n' BENCHEND -OF-TEXT";
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What the terminal's channel has carried: the message bytes, and whether a text was seen in it.
class Seen {
public:
    void add(std::string_view message) {
        std::lock_guard lock(mutex_);
        bytes_ += message.size();
        tail_.append(message);
        if (tail_.find(wanted_) != std::string::npos) {
            found_ = true;
            changed_.notify_all();
        }
        if (tail_.size() > 64) tail_.erase(0, tail_.size() - 64);
    }
    void expect(std::string text) {
        std::lock_guard lock(mutex_);
        wanted_ = std::move(text);
        found_ = false;
        bytes_ = 0;
        tail_.clear();
    }
    std::uint64_t wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return found_; });
        return bytes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string wanted_ = "\x01";
    std::string tail_;
    std::uint64_t bytes_ = 0;
    bool found_ = false;
};

// The reference terminal: /bin/sh on a pty of its own, read here.
struct BarePty {
    int master = -1;
    pid_t pid = -1;

    explicit BarePty(const char* line) {
        pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid < 0) std::abort();
        if (pid == 0) {
            if (line)
                ::execl("/bin/sh", "sh", "-c", line, nullptr);
            else
                ::execl("/bin/sh", "sh", nullptr);
            ::_exit(127);
        }
    }
    ~BarePty() {
        ::close(master);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    // Reads with the terminal reader's hold-back and escaping until `until` is seen or the pty ends.
    std::uint64_t read_until(std::string_view until) {
        relay::RelayBuffer pending;
        std::string tail;
        std::uint64_t counted = 0;
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) return counted;
            const std::string text = pending.push(std::string_view(buffer, static_cast<std::size_t>(n)));
            counted += ("{\"kind\":\"output\",\"text\":" + relay::json_string(text) + "}").size();
            tail += text;
            if (!until.empty() && tail.find(until) != std::string::npos) return counted;
            if (tail.size() > 64) tail.erase(0, tail.size() - 64);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (100ull << 20);
    const fs::path root = fs::temp_directory_path() / ("velmoran-bench-term-" + std::to_string(::getpid()));
    fs::create_directories(root / "project");
    // Both sides run the same shell, without a profile that could print.
    ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("ENV");
    ::setenv("PS1", "$ ", 1);  // also for root, whose prompt would be "# "
    int answer = 0;
    {
        bench::HeadlessCore core(root / "data");
        Seen seen;
        core.capture().watch(
            [&seen](const framework::CapturedEvent*, const framework::ChannelMessage* m) {
                if (m) seen.add(m->message);
            },
            /*keep=*/false);
        core.dialogs().queue_answer(std::vector<fs::path>{root / "project"});
        const std::string picked = core.call_awaited("project_pick", "{}");
        auto at = picked.find("\"id\":\"") + 6;
        const std::string id = picked.substr(at, picked.find('"', at) - at);
        const std::string opened = core.call_awaited(
            "project_term_open", "{\"id\":\"" + id + "\",\"cols\":120,\"rows\":40,\"onEvent\":\"__CHANNEL__:1\"}");
        at = opened.find('"') + 1;
        const std::string term = opened.substr(at, opened.find('"', at) - at);
        auto type = [&](const std::string& text) {
            (void)core.call_awaited("project_term_write",
                            "{\"termId\":\"" + term + "\",\"data\":" + relay::json_string(text) + "}");
        };

        // The shell's prompt first, so that the timing starts on a quiet terminal.
        seen.expect("$ ");
        seen.wait();
        seen.expect(std::string(kEndMark));
        auto start = Clock::now();
        type(pipeline(size) + "\n");
        const std::uint64_t ours_bytes = seen.wait();
        const double ours = seconds_since(start);

        std::uint64_t bare_bytes = 0;
        start = Clock::now();
        {
            BarePty bare(pipeline(size).c_str());
            bare_bytes = bare.read_until(kEndMark);
        }
        const double bare = seconds_since(start);
        std::printf("%llu bytes of text: terminal %.3f s (%llu message bytes), bare pty %.3f s (%llu bytes): "
                    "ratio %.2f (target <= 1.5)\n",
                    static_cast<unsigned long long>(size), ours, static_cast<unsigned long long>(ours_bytes), bare,
                    static_cast<unsigned long long>(bare_bytes), ours / bare);
        if (ours_bytes < size) answer = 1;  // every byte must have come through

        constexpr int kRounds = 51;
        std::vector<double> ours_echo, bare_echo;
        for (int i = 0; i < kRounds; ++i) {
            seen.expect("x");
            start = Clock::now();
            type("x");
            seen.wait();
            ours_echo.push_back(seconds_since(start));
            type("\x15");  // the line is cleared again, so the next x stands alone
        }
        {
            BarePty bare(nullptr);
            (void)bare.read_until("$ ");
            for (int i = 0; i < kRounds; ++i) {
                start = Clock::now();
                if (::write(bare.master, "x", 1) != 1) std::abort();
                (void)bare.read_until("x");
                bare_echo.push_back(seconds_since(start));
                if (::write(bare.master, "\x15", 1) != 1) std::abort();
            }
        }
        std::printf("keystroke to echo, median of %d: terminal %.3f ms, bare pty %.3f ms\n", kRounds,
                    bench::percentile(ours_echo, 0.5) * 1e3, bench::percentile(bare_echo, 0.5) * 1e3);
        (void)core.call_awaited("project_term_close", "{\"termId\":\"" + term + "\"}");
    }
    fs::remove_all(root);
    return answer;
}
