// support.h: what the HTTP client's tests share: a client per test with the proxy variables
// cleared, coroutines run to their end on a private loop, and a body read to its end.
#pragma once
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "http/client.h"
#include "support/peer.h"

namespace velmoran::testing {

// Runs `work` on a loop of its own on this thread until it is done.
template <class T>
T run(boost::asio::awaitable<T> work) {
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
