// local.cpp: model servers and local chat on the headless core, against the fake llama-server that
// bench/local.py installs in DATA_DIR beside two models:
//   "reg"     answers its health check with 503 a few times, then 200, and stamps that first 200;
//   "cancel"  streams pieces a millisecond apart for as long as it is read, and stamps the client's close.
// Measured, with CLOCK_MONOTONIC on both sides:
// - registration: server_start's reply minus the fake's first 200 (the readiness loop polls every
//   250 ms, so it allows 250 ms plus one health request);
// - server_stop until the process is gone (its pidfd turns readable) and until the stop's reply;
// - local_chat_cancel, mid-stream, until the fake sees its connection closed. Target: p99 < 10 ms.
//
//     bench_local DATA_DIR REG_RECORD CANCEL_RECORD [STARTS] [CANCELS]
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "headless_core.h"
#include "stats.h"

namespace {

namespace fs = std::filesystem;
using velmoran::bench::HeadlessCore;
using velmoran::bench::percentile;

constexpr auto kWait = std::chrono::seconds(30);

std::int64_t now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double ms(std::int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

struct Replied {
    std::string text;
    bool refused = false;
    std::int64_t at = 0;  // when the reply came
};

std::future<Replied> start(HeadlessCore& core, std::string_view name, std::string payload) {
    auto promise = std::make_shared<std::promise<Replied>>();
    auto future = promise->get_future();
    core.start(name, std::move(payload), [promise](velmoran::framework::Reply reply) {
        const std::int64_t at = now_ns();
        promise->set_value(
            {std::move(reply.text), reply.kind == velmoran::framework::Reply::Kind::Error, at});
    });
    return future;
}

Replied settled(std::future<Replied>& future, std::string_view what) {
    if (future.wait_for(kWait) != std::future_status::ready)
        throw std::runtime_error(fmt::format("{} never replied", what));
    Replied replied = future.get();
    if (replied.refused) throw std::runtime_error(fmt::format("{} was refused: {}", what, replied.text));
    return replied;
}

// The fake's record: the values of the latest start (from its last "argv" line) under `name`.
std::vector<std::string> recorded(const fs::path& record, std::string_view name) {
    std::ifstream in(record);
    std::vector<std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = line.substr(0, line.find('\t'));
        if (key == "argv") values.clear();
        if (key == name) values.push_back(line.substr(line.rfind('\t') + 1));
    }
    return values;
}

std::string server_start(std::string_view role, std::string_view model) {
    return fmt::format(
        R"({{"request":{{"role":"{}","modelId":"{}","backend":"cpu","contextSize":4096}},"file":"m.gguf"}})",
        role, model);
}

void report(std::string_view what, const std::vector<double>& values, std::string_view target = {}) {
    std::printf("%s ms: median %.2f p99 %.2f max %.2f%s%s\n", std::string(what).c_str(),
                percentile(values, 0.5), percentile(values, 0.99), percentile(values, 1.0),
                target.empty() ? "" : " ", std::string(target).c_str());
}

void registration_and_stop(HeadlessCore& core, const fs::path& record, int starts) {
    std::vector<double> registered, exited, stop_replied;
    for (int i = 0; i < starts; ++i) {
        auto started = start(core, "server_start", server_start("chat-reg", "reg"));
        const Replied reply = settled(started, "server_start");
        const auto ready = recorded(record, "ready");
        const auto pid = recorded(record, "pid");
        if (ready.empty() || pid.empty()) throw std::runtime_error("the fake recorded no ready answer");
        registered.push_back(ms(reply.at - std::stoll(ready.front())));

        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(pid.front()), 0));
        if (pidfd < 0) throw std::runtime_error("pidfd_open failed");
        const std::int64_t stop = now_ns();
        auto stopped = start(core, "server_stop", R"({"role":"chat-reg"})");
        pollfd gone{pidfd, POLLIN, 0};
        ::poll(&gone, 1, -1);
        exited.push_back(ms(now_ns() - stop));
        ::close(pidfd);
        stop_replied.push_back(ms(settled(stopped, "server_stop").at - stop));
    }
    report("registration minus the fake's first 200", registered,
           "(the loop allows 250 ms plus one request)");
    report("server_stop to the process gone", exited);
    report("server_stop to its reply", stop_replied);
}

void cancels(HeadlessCore& core, const fs::path& record, int rounds) {
    auto started = start(core, "server_start", server_start("chat-cancel", "cancel"));
    settled(started, "server_start");
    std::vector<double> closes;
    for (int i = 0; i < rounds; ++i) {
        const std::uint32_t channel = static_cast<std::uint32_t>(i + 1);
        const std::string id = fmt::format("cancel-{}", i);
        auto chat = start(core, "local_chat",
                          fmt::format(R"({{"requestId":"{}","role":"chat-cancel","body":{{"stream":true}},)"
                                      R"("onChunk":"__CHANNEL__:{}"}})",
                                      id, channel));
        if (!core.capture().wait_messages(channel, 2, kWait))
            throw std::runtime_error("the chat never streamed");
        const std::int64_t cancel = now_ns();
        core.call("local_chat_cancel", fmt::format(R"({{"requestId":"{}"}})", id));
        std::vector<std::string> closed;
        const auto give_up = std::chrono::steady_clock::now() + kWait;
        while ((closed = recorded(record, "closed")).size() <= static_cast<std::size_t>(i)) {
            if (std::chrono::steady_clock::now() > give_up)
                throw std::runtime_error("the fake never saw a close");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        closes.push_back(ms(std::stoll(closed[static_cast<std::size_t>(i)]) - cancel));
        if (settled(chat, "local_chat").text != "null") throw std::runtime_error("a cancelled chat failed");
    }
    report("local_chat_cancel to the fake seeing the close", closes, "(p99 < 10)");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_local DATA_DIR REG_RECORD CANCEL_RECORD [STARTS] [CANCELS]\n");
        return 2;
    }
    try {
        HeadlessCore core(argv[1]);
        registration_and_stop(core, argv[2], argc > 4 ? std::atoi(argv[4]) : 20);
        cancels(core, argv[3], argc > 5 ? std::atoi(argv[5]) : 50);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_local: %s\n", e.what());
        return 1;
    }
    return 0;
}
