/*
 * Checks free_port() from both ends: the port it returns can be bound and listened on by a plain
 * socket straight away, and when the process may open no descriptor the call gives back an error
 * with the system's text.
 */
#include "http/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velmoran::local_api {
namespace {

TEST(FreePort, GivesAPortThatBindsAgainAtOnce) {
    for (int round = 0; round < 20; ++round) {
        auto port = free_port();
        ASSERT_TRUE(port.has_value()) << port.error().message;
        ASSERT_NE(*port, 0);

        // No SO_REUSEADDR: the port must be really free, not merely reusable.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(*port);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << "port " << *port << ": " << std::strerror(errno);
        EXPECT_EQ(::listen(fd, 1), 0);
        ::close(fd);
    }
}

TEST(FreePort, GivesTheSystemTextWhenNoSocketCanBeHad) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    // A soft limit of 0 makes each new descriptor fail with EMFILE, while those already open keep
    // working. The limit is restored before the result is judged, since a failed ASSERT returns
    // early.
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    auto port = free_port();
    ::setrlimit(RLIMIT_NOFILE, &saved);

    ASSERT_FALSE(port.has_value());
    EXPECT_EQ(port.error().message, "Too many open files (os error 24)");
}

}  // namespace
}  // namespace velmoran::local_api
