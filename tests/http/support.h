// support.h: what the HTTP client's tests share: a client per test with the proxy variables
// cleared, coroutines run to their end, and a body read to its end.
//
// The coroutines run on a private loop on the test's thread, where the driver thread makes the
// transfers; with VELMORAN_HTTP_TEST_LOOP=workers they run on a runtime's workers, which make the
// transfers themselves, and the same tests check that path.
#pragma once
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "framework/runtime.h"
#include "http/client.h"
#include "support/peer.h"

namespace velmoran::testing {

inline bool on_workers() {
    static const bool workers = [] {
        const char* loop = std::getenv("VELMORAN_HTTP_TEST_LOOP");
        return loop && std::string_view(loop) == "workers";
    }();
    return workers;
}

// The runtime whose workers run the coroutines of the tests on workers; it outlives every test, as the
// app's runtime outlives its transfers.
inline framework::Runtime& test_runtime() {
    static framework::Runtime* runtime = new framework::Runtime(framework::Runtime::Options{.workers = 2});
    return *runtime;
}

// Runs `work` on a runtime's workers and waits for its end.
template <class T>
T run_on_workers(boost::asio::awaitable<T> work) {
    std::promise<T> promise;
    auto result = promise.get_future();
    boost::asio::co_spawn(test_runtime().executor(), std::move(work), [&](std::exception_ptr error, T value) {
        if (error)
            promise.set_exception(error);
        else
            promise.set_value(std::move(value));
    });
    return result.get();
}

// Runs `work` until it is done: on a loop of its own on this thread, or on the workers (see above).
template <class T>
T run(boost::asio::awaitable<T> work) {
    if (on_workers()) return run_on_workers(std::move(work));
    boost::asio::io_context context;
    std::optional<T> out;
    std::exception_ptr thrown;
    boost::asio::co_spawn(context, std::move(work), [&](std::exception_ptr error, T value) {
        thrown = error;
        if (!error) out = std::move(value);
    });
    context.run();
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*out);
}

// Opens `request` as the tests' loop does: on the driver thread for a caller on this thread, or from a
// task on the workers; either way the body is then read here.
inline http::Outcome<std::shared_ptr<http::Transfer>> open_transfer(
    http::Client& client, http::Request request, http::RedirectPolicy policy = {},
    std::optional<StopSignal> stop = std::nullopt) {
    if (on_workers())
        return run_on_workers(client.open(std::move(request), std::move(policy), std::move(stop)));
    return client.open_blocking(std::move(request), std::move(policy), std::move(stop));
}

// A body read to its end: every byte, and the failure when it ended with an error.
struct ReadBody {
    std::string bytes;
    std::size_t chunks = 0;
    bool ended = false;  // StreamEnd, not StreamError
    std::optional<http::Failure> failure;
};

inline ReadBody read_all(http::Transfer& transfer) {
    ReadBody read;
    for (;;) {
        auto item = transfer.body().pop();
        if (auto* chunk = std::get_if<ByteChunk>(&item)) {
            read.bytes += chunk->bytes;
            ++read.chunks;
            continue;
        }
        read.ended = std::holds_alternative<StreamEnd>(item);
        read.failure = transfer.failure();
        return read;
    }
}

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests speak to local peers only; a proxy from the developer's shell must not get between.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY", "HTTP_PROXY"})
            unsetenv(name);
    }

    static std::shared_ptr<http::Client> client(http::ClientOptions options = {}) {
        auto made = http::Client::create(std::move(options));
        if (!made) throw std::runtime_error(made.error().message);
        return *made;
    }

    static http::Request get(std::string url) {
        http::Request request;
        request.url = std::move(url);
        return request;
    }
};

}  // namespace velmoran::testing
