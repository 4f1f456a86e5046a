// The sound server backend against a private pulseaudio of the test's own (its own runtime folder and
// socket), whose pipe source plays known samples as the default microphone.
#include <condition_variable>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "speech/capture.h"
#include "speech/pulse.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velmoran::speech::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A pulseaudio started for one test, with the modules given; PULSE_SERVER points at it meanwhile.
class PrivatePulse {
public:
    // `modules` are lines of the server's start-up script; "@PIPE@" in them names the pipe source's file.
    explicit PrivatePulse(std::string modules) {
        for (auto at = modules.find("@PIPE@"); at != std::string::npos; at = modules.find("@PIPE@"))
            modules.replace(at, 6, pipe().string());
        const auto script = dir_.path() / "default.pa";
        std::ofstream(script) << fmt::format(
            "load-module module-native-protocol-unix socket={} auth-anonymous=1\n{}", socket().string(), modules);
        fs::create_directories(dir_.path() / "runtime");
        const std::string runtime = "XDG_RUNTIME_DIR=" + (dir_.path() / "runtime").string();
        const std::string home = "HOME=" + dir_.path().string();
        const std::string script_arg = script.string();
        const std::string log = "--log-target=file:" + (dir_.path() / "log").string();
        std::vector<std::string> args = {"pulseaudio", "-n", "-F", script_arg, "--daemonize=no",
                                         "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes", log};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = {runtime, home, "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        ::setenv("PULSE_SERVER", ("unix:" + socket().string()).c_str(), 1);
    }
    ~PrivatePulse() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        ::unsetenv("PULSE_SERVER");
    }
    fs::path socket() const { return dir_.path() / "native"; }
    fs::path pipe() const { return dir_.path() / "mic"; }
    // Waits until the server answers (pactl asks it).
    bool ready() {
        const auto command = fmt::format("PULSE_SERVER=unix:{} pactl info >/dev/null 2>&1", socket().string());
        for (int tries = 0; tries < 200; ++tries) {
            if (pid_ > 0 && std::system(command.c_str()) == 0) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

private:
    velmoran::testing::TempDir dir_;
    pid_t pid_ = -1;
};

std::string pipe_source(std::string_view format, int rate, int channels) {
    return fmt::format("load-module module-pipe-source source_name=mic file=@PIPE@ format={} rate={} channels={}\n"
                       "set-default-source mic\n",
                       format, rate, channels);
}

// Level events as they come, and a wait for a pattern in them.
struct Levels {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> seen;
    void add(const SpeechLevel& level) {
        std::lock_guard lock(mutex);
        seen.push_back(level.level);
        changed.notify_all();
    }
    // True once a level of at least `loud` was followed by two silent intervals: everything written
    // before the silence has arrived.
    bool wait_loud_then_quiet(float loud) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] {
            auto at = std::find_if(seen.begin(), seen.end(), [&](float l) { return l >= loud; });
            if (at == seen.end()) return false;
            int quiet = 0;
            for (++at; at != seen.end(); ++at) quiet = *at == 0.0f ? quiet + 1 : 0;
            return quiet >= 2;
        });
    }
};

// Writes `bytes` into the pipe source's file and closes it.
void feed(const fs::path& pipe, const std::string& bytes) {
    const int fd = ::open(pipe.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(wrote, 0);
        done += static_cast<std::size_t>(wrote);
    }
    ::close(fd);
}

// Whether `part` occurs in `whole` as a contiguous run.
bool contains(const std::vector<float>& whole, const std::vector<float>& part) {
    return std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

// Records what `bytes` play on the pipe source, from before the first byte until after the last.
std::vector<float> record(PrivatePulse& pulse, const std::string& bytes, float loud_tail) {
    Levels levels;
    RecorderSlot slot;
    CaptureContext context{pulse_backend(), [&levels](const SpeechLevel& l) { levels.add(l); }, system_level_clock()};
    auto started = start_microphone(slot, context);
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    if (!started) return {};
    feed(pulse.pipe(), bytes);
    EXPECT_TRUE(levels.wait_loud_then_quiet(loud_tail));
    auto samples = stop_recording(slot);
    EXPECT_TRUE(samples);
    return samples ? *samples : std::vector<float>{};
}

// The 16 kHz sequence the device's samples must give, for each alignment of the recording's start on
// the conversion's grid, without its first and last few samples.
std::vector<std::vector<float>> expected_middles(const std::vector<float>& interleaved, std::size_t channels,
                                                 std::uint32_t rate, std::size_t lead_frames) {
    std::vector<std::vector<float>> out;
    for (std::size_t lead = 0; lead < lead_frames; ++lead) {
        std::vector<float> padded(lead * channels, 0.0f);
        padded.insert(padded.end(), interleaved.begin(), interleaved.end());
        auto converted = to_16k(mix_to_mono(padded, channels), rate);
        constexpr std::size_t kEdge = 16;
        if (converted.size() <= 2 * kEdge) continue;
        out.emplace_back(converted.begin() + kEdge, converted.end() - kEdge);
    }
    return out;
}

std::vector<std::int16_t> pattern16(std::size_t count) {
    std::vector<std::int16_t> out;
    std::uint32_t state = 7;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        out.push_back(static_cast<std::int16_t>(static_cast<std::int32_t>(state) >> 18));  // about a quarter scale
    }
    return out;
}

TEST(SpeechPulse, NoSourceAndAMonitorAreNoMicrophone) {
    const std::string cases[] = {"", "load-module module-null-sink sink_name=speakers\n"};
    for (const auto modules : cases) {
        PrivatePulse pulse(modules);
        ASSERT_TRUE(pulse.ready()) << modules;
        RecorderSlot slot;
        auto started = start_microphone(slot, {pulse_backend(), nullptr, system_level_clock()});
        ASSERT_FALSE(started) << modules;
        EXPECT_EQ(started.error().message, "No microphone found. Connect one or check the sound settings.") << modules;
    }
}

TEST(SpeechPulse, NoServerAndAnEightBitSourceAnswerTheirSentences) {
    {
        velmoran::testing::TempDir none;
        ::setenv("PULSE_SERVER", ("unix:" + (none.path() / "absent").string()).c_str(), 1);
        RecorderSlot slot;
        auto started = start_microphone(slot, {pulse_backend(), nullptr, system_level_clock()});
        ::unsetenv("PULSE_SERVER");
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, "The microphone can't be used: Connection refused");
    }
    PrivatePulse u8(pipe_source("u8", 8000, 1));
    ASSERT_TRUE(u8.ready());
    RecorderSlot slot;
    auto started = start_microphone(slot, {pulse_backend(), nullptr, system_level_clock()});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "The microphone's sound format (U8) isn't supported.");
}

TEST(SpeechPulse, SixteenBitStereoAt48kHzComesBackAsTheConvertedSequence) {
    PrivatePulse pulse(pipe_source("s16le", 48000, 2));
    ASSERT_TRUE(pulse.ready());
    // Half a second of a fixed pattern ending in a loud tenth of a second.
    auto samples = pattern16(2 * 24'000);
    std::fill(samples.end() - 2 * 4'800, samples.end(), std::int16_t{16384});
    std::string bytes(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
    const auto recorded = record(pulse, bytes, 0.5f);
    std::vector<float> floats;
    for (const auto v : samples) floats.push_back(static_cast<float>(v) * 0x1p-15f);
    bool found = false;
    for (const auto& middle : expected_middles(floats, 2, 48'000, 3)) found = found || contains(recorded, middle);
    EXPECT_TRUE(found) << "recorded " << recorded.size() << " samples";
}

}  // namespace
}  // namespace velmoran::speech::test
