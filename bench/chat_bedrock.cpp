// bench/chat_bedrock.cpp: cloud_chat of a Bedrock connection on the headless core, beside curl -N on the
// same answers. The local peer serves the event stream on Bedrock's real host name, which the core's
// client pins to it and trusts through the peer's test CA, as the tests do; the tool can't pin hosts.
//
//   bench_chat_bedrock [--big-mb 100] [--stamped 2000] [--runs 5]
//
// Both sides run as processes of their own and write what they receive to their standard output, the
// core a line per channel message as velmoran-cli prints it, so both pay the same hop.
// The core's processes open one store, made before the first run, as starts of the program do.
//
// - added latency: every frame carries the peer's CLOCK_MONOTONIC stamp, taken right before its send,
//   about one a millisecond; for both sides the time the frame's bytes are read from its output through
//   a pipe. Target: median under 1 ms and p99 under 5 ms above curl's.
// - memory: the chat of a 1 MB and of a --big-mb answer, in 16 KiB frames, its output thrown away; the
//   peak RSS of the large one minus the small one's must stay under 8 MiB. Wall times beside curl's
//   (output thrown away too) are printed, with their ratio (target: within 1.5 times). Medians of
//   --runs alternating runs.
//
// Not run in CI: it measures the machine as much as the code.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "cloud/connections.h"
#include "relay/cancel_registry.h"
#include "store/store.h"
#include "support/event_stream_frames.h"
#include "support/peer.h"
#include "support/test_app.h"

namespace velmoran::bench {
namespace {

constexpr std::string_view kHost = "bedrock-runtime.us-east-1.amazonaws.com";
constexpr std::string_view kConnectionId = "bedrock-00000001";
constexpr std::size_t kFrameText = 16 * 1024;
constexpr std::string_view kStamp = "{mono_ns_20}";
constexpr std::size_t kStampDigits = 20;

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// A contentBlockDelta event as Bedrock writes it; `grows` as for testing::frame.
std::string delta_frame(std::string_view text, std::size_t grows = 0) {
    return testing::event_frame("contentBlockDelta",
                                fmt::format(R"({{"contentBlockIndex":0,"delta":{{"text":"{}"}}}})", text),
                                grows);
}

std::string answer(std::string_view body) {
    return fmt::format(
        R"({{"status":200,"headers":[["Content-Type","application/vnd.amazon.eventstream"]],{}}})", body);
}

std::string route(std::string_view model, std::string_view answer_json) {
    return fmt::format(R"({{"method":"POST","path":"/model/{}/converse-stream","answers":[{}]}})", model,
                       answer_json);
}

std::size_t frames_for(std::size_t mb) {
    return std::max<std::size_t>(1, mb * 1'000'000 / delta_frame(std::string(kFrameText, 'x')).size());
}

std::string peer_script(std::size_t stamped, std::size_t big_mb) {
    const std::string stamped_frame = base64::encode(delta_frame(kStamp, kStampDigits - kStamp.size()));
    std::string chunks;
    for (std::size_t i = 0; i < stamped; ++i)
        chunks += fmt::format(R"({}{{"data_b64":"{}","delay_ms":1}})", i ? "," : "", stamped_frame);
    const std::string big_frame = base64::encode(delta_frame(std::string(kFrameText, 'x')));
    auto repeated = [&](std::size_t mb) {
        return answer(fmt::format(R"("repeat":{{"count":{},"data_b64":"{}"}})", frames_for(mb), big_frame));
    };
    return fmt::format(R"({{"routes":[{},{},{}]}})",
                       route("stamped", answer(fmt::format(R"("stamp":true,"chunks":[{}])", chunks))),
                       route("small", repeated(1)), route("big", repeated(big_mb)));
}

// A key store in memory: the bench needs no Secret Service.
class MemoryKeys final : public cloud::KeyStore {
public:
    std::optional<std::string> read(std::string_view entry, bool) override {
        for (const auto& [name, bytes] : entries_)
            if (name == entry) return bytes;
        return std::nullopt;
    }
    keychain::KeychainResult<void> write(std::string_view entry, std::string_view bytes, bool) override {
        entries_.emplace_back(std::string(entry), std::string(bytes));
        return {};
    }
    keychain::KeychainResult<void> remove(std::string_view) override { return {}; }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// The core with one Bedrock connection whose host leads to the peer.
class BedrockCore {
public:
    // `root` holds the core's folders. Only the core that `prepares` makes the store and saves the
    // connection; the others open that store as it is.
    BedrockCore(std::uint16_t port, const std::string& ca_pem, const std::filesystem::path& root,
                bool prepares)
        : app_(command_table(root)) {
        const auto& paths = app_.app().paths();
        std::filesystem::create_directories(paths.data_dir);
        auto connection = store::open_database(paths.data_dir / store::kFileName);
        if (!connection) throw std::runtime_error(connection.error().message);
        auto db = std::make_shared<store::Db>(std::move(*connection), app_.app().clock());
        if (prepares) {
            const std::string stored = fmt::format(
                R"([{{"id":"{}","kind":"bedrock","name":"Bench","settings":{{"region":"us-east-1","bedrockAuth":"apiKey"}}}}])",
                kConnectionId);
            auto saved = db->with(
                [&](store::Connection& c) { return store::put_setting(c, cloud::kConnectionsKey, stored); });
            if (!saved) throw std::runtime_error(saved.error().message);
        }
        cloud::CloudOptions options;
        options.client.extra_ca_pem = ca_pem;
        options.client.use_system_proxy = false;
        options.pins = {http::HostPin{std::string(kHost), 443, "127.0.0.1", port}};
        auto keys = std::make_shared<MemoryKeys>();
        (void)keys->write(fmt::format("connection:{}", kConnectionId), "bench-key", true);
        options.keys = keys;
        auto state = cloud::load_connections(*db, std::move(options));
        if (!state) throw std::runtime_error(state.error().message);
        app_.app().manage(*state);
        app_.app().manage(db);
        app_.app().manage(std::make_shared<CancelRegistry>(app_.app().clock()));
    }

    // One chat of `model`; `each` sees every channel message (JSON text) as it arrives, nothing is kept.
    void chat(std::string_view model, std::function<void(const std::string&)> each) {
        app_.capture().watch(
            [&](const framework::CapturedEvent*, const framework::ChannelMessage* m) {
                if (m) each(m->message);
            },
            /*keep=*/false);
        const std::string args = fmt::format(
            R"({{"requestId":"bench","connectionId":"{}","model":"{}","body":{{"messages":[]}},"onChunk":"__CHANNEL__:1"}})",
            kConnectionId, model);
        const std::string reply =
            testing::describe(app_.call("cloud_chat", framework::Payload::json_text(args)));
        app_.capture().watch(nullptr);
        if (reply != "null") throw std::runtime_error("cloud_chat: " + reply);
    }

private:
    static testing::TestApp::Options command_table(const std::filesystem::path& root) {
        testing::TestApp::Options options;
        options.handler = lib::dispatch_command;
        options.root = root;
        return options;
    }

    testing::TestApp app_;
};

// Calls `found` with every stamp in `bytes`: a run of exactly kStampDigits digits. `carry` keeps the
// digits at the end of one read for the next.
void scan_stamps(std::string& carry, std::string_view bytes, const std::function<void(std::int64_t)>& found) {
    std::string data = carry + std::string(bytes);
    std::size_t run = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(data[i]))) {
            ++run;
            continue;
        }
        if (run == kStampDigits) found(std::stoll(data.substr(i - run, run)));
        run = 0;
    }
    carry = data.substr(data.size() - run);
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return 0;
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(static_cast<double>(values.size()) * p))];
}

struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output, or -1 when it went to /dev/null
};

Child spawn(const std::vector<std::string>& args, bool read_output) {
    int fds[2] = {-1, -1};
    if (read_output && ::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int target = read_output ? fds[1] : ::open("/dev/null", O_WRONLY);
        ::dup2(target, STDOUT_FILENO);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (read_output) ::close(fds[1]);
    return {pid, read_output ? fds[0] : -1};
}

// Wall seconds and peak RSS (KiB) of a child run to its end.
std::pair<double, long> finish(const Child& child, std::chrono::steady_clock::time_point start) {
    int status = 0;
    rusage usage{};
    ::wait4(child.pid, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("a run failed");
    return {wall, usage.ru_maxrss};
}

std::pair<double, long> timed(const std::vector<std::string>& args) {
    const auto start = std::chrono::steady_clock::now();
    return finish(spawn(args, false), start);
}

std::vector<std::string> curl_args(const testing::Peer& peer, const std::string& ca_file,
                                   std::string_view model) {
    return {"curl",
            "-sN",
            "--cacert",
            ca_file,
            "--connect-to",
            fmt::format("{}:443:127.0.0.1:{}", kHost, peer.port()),
            "-X",
            "POST",
            "-H",
            "content-type: application/json",
            "-d",
            R"({"messages":[]})",
            fmt::format("https://{}/model/{}/converse-stream", kHost, model)};
}

// The stamp-to-read times of a side's output, read as it comes.
std::vector<double> latencies(const std::vector<std::string>& args) {
    const Child child = spawn(args, true);
    std::vector<double> out;
    std::string carry;
    char buffer[1 << 16];
    for (ssize_t n; (n = ::read(child.out, buffer, sizeof buffer)) > 0;) {
        const std::int64_t at = now_ns();
        scan_stamps(carry, std::string_view(buffer, static_cast<std::size_t>(n)),
                    [&](std::int64_t stamp) { out.push_back(static_cast<double>(at - stamp) / 1000.0); });
    }
    ::close(child.out);
    finish(child, std::chrono::steady_clock::now());
    return out;
}

double median(std::vector<double> values) {
    return percentile(std::move(values), 0.5);
}

// The child's part: one chat to its end, each message written out as soon as it arrives, as a line
// {"channel":1,"message":M} the way velmoran-cli prints it.
int run_one(std::string_view model, std::uint16_t port, const std::string& ca_file,
            const std::filesystem::path& root) {
    std::ifstream in(ca_file);
    const std::string ca((std::istreambuf_iterator<char>(in)), {});
    BedrockCore core(port, ca, root, /*prepares=*/false);
    std::size_t bytes = 0;
    constexpr std::string_view kHead = R"({"channel":1,"message":)";
    core.chat(model, [&](const std::string& message) {
        bytes += message.size();
        std::fwrite(kHead.data(), 1, kHead.size(), stdout);
        std::fwrite(message.data(), 1, message.size(), stdout);
        std::fwrite("}\n", 1, 2, stdout);
        std::fflush(stdout);
    });
    return bytes > 0 ? 0 : 1;
}

int run(int argc, char** argv) {
    std::size_t big_mb = 100, stamped = 2000, runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--one") {
            if (i + 4 >= argc) throw std::runtime_error("--one takes MODEL PORT CA_FILE ROOT");
            return run_one(argv[i + 1], static_cast<std::uint16_t>(std::stoi(argv[i + 2])), argv[i + 3],
                           argv[i + 4]);
        }
        const std::size_t value = std::stoul(argv[i + 1]);
        if (flag == "--big-mb")
            big_mb = value;
        else if (flag == "--stamped")
            stamped = value;
        else if (flag == "--runs")
            runs = std::max<std::size_t>(value, 1);
        else
            throw std::runtime_error(fmt::format("unknown option {}", flag));
    }

    auto peer =
        testing::Peer::start(peer_script(stamped, big_mb), {.tls = true, .tls_hosts = {std::string(kHost)}});
    const auto folder =
        std::filesystem::temp_directory_path() / fmt::format("velmoran-bench-bedrock-{}", ::getpid());
    std::filesystem::create_directories(folder);
    const std::string ca_file = (folder / "ca.pem").string();
    std::ofstream(ca_file) << peer->ca_pem();
    // Every run of the core opens one store made here, as each start of the program opens the user's.
    // A new store in each run would time its making (every table and index, a sync for each) as part
    // of the chat.
    const std::filesystem::path root = folder / "core";
    std::filesystem::create_directories(root);
    { BedrockCore prepared(peer->port(), peer->ca_pem(), root, /*prepares=*/true); }

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto core_args = [&](std::string_view model) {
        return std::vector<std::string>{
            self, "--one", std::string(model), std::to_string(peer->port()), ca_file, root.string()};
    };
    const std::vector<double> ours = latencies(core_args("stamped"));
    const std::vector<double> theirs = latencies(curl_args(*peer, ca_file, "stamped"));
    fmt::print(
        "latency us ({} frames, {} seen by curl): core median {:.0f} p99 {:.0f}; curl median {:.0f} p99 "
        "{:.0f}; "
        "added median {:.0f} (< 1000) p99 {:.0f} (< 5000)\n",
        ours.size(), theirs.size(), median(ours), percentile(ours, 0.99), median(theirs),
        percentile(theirs, 0.99), median(ours) - median(theirs),
        percentile(ours, 0.99) - percentile(theirs, 0.99));

    std::vector<double> small_rss, small_wall, curl_small_wall, big_rss, big_wall, curl_wall;
    for (std::size_t r = 0; r < runs; ++r) {
        auto [start_wall, start_rss] = timed(core_args("small"));
        small_wall.push_back(start_wall);
        small_rss.push_back(static_cast<double>(start_rss));
        curl_small_wall.push_back(timed(curl_args(*peer, ca_file, "small")).first);
        auto [wall, rss] = timed(core_args("big"));
        big_wall.push_back(wall);
        big_rss.push_back(static_cast<double>(rss));
        curl_wall.push_back(timed(curl_args(*peer, ca_file, "big")).first);
    }
    // The 1 MB answer costs each side little more than its start, which the large one's ratio includes.
    fmt::print(
        "1 MB of frames: core {:.3f} s, curl {:.3f} s; {} MB of frames: core {:.2f} s, curl {:.2f} s, ratio "
        "{:.2f} (< 1.5); peak RSS {} MB minus 1 MB: {:.1f} MiB (< 8)\n",
        median(small_wall), median(curl_small_wall), big_mb, median(big_wall), median(curl_wall),
        median(big_wall) / median(curl_wall), big_mb, (median(big_rss) - median(small_rss)) / 1024.0);
    std::filesystem::remove_all(folder);
    return 0;
}

}  // namespace
}  // namespace velmoran::bench

int main(int argc, char** argv) {
    try {
        return velmoran::bench::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_chat_bedrock: %s\n", e.what());
        return 1;
    }
}
