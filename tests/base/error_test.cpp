#include "base/error.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "base/guarded.h"

namespace velmoran {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return fail("'{}' is not a digit", c);
    return c - '0';
}

Result<int> add_digits(char a, char b) {
    int x = TRY(parse_digit(a));
    int y = TRY(parse_digit(b));
    return x + y;
}

Result<void> check_digit(char c) {
    TRY(parse_digit(c));
    return {};
}

TEST(BaseError, TryPropagatesTheFirstFailure) {
    EXPECT_EQ(add_digits('2', '3').value(), 5);
    EXPECT_EQ(add_digits('x', 'y').error().message, "'x' is not a digit");
    EXPECT_EQ(add_digits('1', 'y').error().message, "'y' is not a digit");
    EXPECT_TRUE(check_digit('7').has_value());
    EXPECT_EQ(check_digit('q').error().message, "'q' is not a digit");
}

TEST(BaseError, WrappedCauseFollowsTheSentence) {
    Error cause("disk full");
    EXPECT_EQ(cause.wrapped("Couldn't save the file").message, "Couldn't save the file: disk full");
}

TEST(BaseGuarded, AnExceptionWhileHeldPoisonsTheValue) {
    Guarded<int> counter(1);
    EXPECT_EQ(counter.with("busy", [](int& v) { return ++v; }).value(), 2);
    EXPECT_THROW(counter.with("busy", [](int& v) -> int { v = 99; throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_TRUE(counter.poisoned());
    EXPECT_FALSE(counter.lock().has_value());
    EXPECT_EQ(counter.with("busy", [](int& v) { return v; }).error().message, "busy");
}

TEST(BaseGuarded, AnExceptionCaughtInsideDoesNotPoison) {
    Guarded<std::string> text;
    auto r = text.with("busy", [](std::string& s) {
        try {
            throw std::runtime_error("handled");
        } catch (const std::exception&) {
            s = "recovered";
        }
    });
    EXPECT_TRUE(r.has_value());
    EXPECT_FALSE(text.poisoned());
    EXPECT_EQ(**text.lock(), "recovered");
}

TEST(BaseGuarded, HoldersAreSerialised) {
    Guarded<long> total(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) (void)total.with("busy", [](long& v) { v += 1; });
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(**total.lock(), 40000);
}

}  // namespace
}  // namespace velmoran
