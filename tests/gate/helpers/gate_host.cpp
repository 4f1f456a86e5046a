// gate_host: a gate in a process of its own, on a manual clock, with only a few descriptors left to
// it, so that a test can use them up with connections and watch the accept loop.
//
// Prints "PORT <n> SPARE <k>" (k: the descriptors left for connections), then answers one line per
// command read from standard input:
//   wait <failed>   waits until that many accepts have failed and the loop sleeps again (the k open
//                   connections' head limits and the loop's pause): "failed <n>", or "stuck ..."
//   advance <ms>    moves the clock on: "ok"
//   settle          waits until only the loop's own sleep is left: "ok", or "stuck ..."
//   failed          "failed <n>"
// The end of standard input ends it.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/clock.h"
#include "framework/runtime.h"
#include "gate/gate.h"

using namespace velmoran;
using namespace std::chrono_literals;

namespace {

constexpr int kSpare = 8;
constexpr auto kWaitLimit = 20s;

template <class Done>
bool wait_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + kWaitLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

int main() {
    auto clock = std::make_shared<framework::ManualClock>();
    framework::Runtime runtime({.workers = 2, .clock = clock});
    auto failed = std::make_shared<std::atomic<std::uint64_t>>(0);
    gate::Settings settings{web::table_resolver({}), gate::kHeadTime, failed};
    auto bound = gate::start(runtime, settings);
    if (!bound) {
        std::cerr << bound.error().message << "\n";
        return 1;
    }

    // Descriptors are handed out lowest first: the first free one and the few above it are all that
    // connections get.
    const int next = ::dup(0);
    ::close(next);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(next + kSpare);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::perror("setrlimit");
        return 1;
    }
    // What is really left, counted.
    std::vector<int> probe;
    for (int fd; (fd = ::dup(0)) >= 0;) probe.push_back(fd);
    for (int fd : probe) ::close(fd);
    std::cout << "PORT " << bound->port << " SPARE " << probe.size() << std::endl;

    std::string command;
    while (std::cin >> command) {
        if (command == "wait") {
            std::uint64_t count = 0;
            std::cin >> count;
            const bool failed_enough = wait_until([&] { return failed->load() >= count; });
            const bool asleep = failed_enough && clock->wait_for_sleepers(probe.size() + 1, kWaitLimit);
            if (asleep)
                std::cout << "failed " << failed->load() << std::endl;
            else
                std::cout << "stuck failed " << failed->load() << " sleepers " << clock->sleepers() << std::endl;
        } else if (command == "advance") {
            long ms = 0;
            std::cin >> ms;
            clock->advance(std::chrono::milliseconds(ms));
            std::cout << "ok" << std::endl;
        } else if (command == "settle") {
            if (wait_until([&] { return clock->sleepers() <= 1; }))
                std::cout << "ok" << std::endl;
            else
                std::cout << "stuck sleepers " << clock->sleepers() << std::endl;
        } else if (command == "failed") {
            std::cout << "failed " << failed->load() << std::endl;
        } else {
            std::cout << "unknown " << command << std::endl;
        }
    }
    runtime.stop();
    return 0;
}
