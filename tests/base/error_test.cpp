/*
 * Exercises error propagation through Result, in plain functions with TRY and in coroutines with
 * CO_TRY_LET, and then the two lock wrappers that refuse access once a holder has failed. Small
 * digit parsers supply failures with a recognisable message, so a test can tell which step stopped
 * the chain. The coroutine tests run each task to its end on a private io_context. The guarded
 * tests throw while a value is held and then look at poisoned() and at what later access returns.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/guarded.h"
#include "base/shared_guarded.h"

namespace velmoran {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return fail("'{}' is not a digit", c);
    return c - '0';
}

Result<int> add_digits(char a, char b) {
    // On failure TRY returns from add_digits itself, so b is not parsed: for 'x' and 'y' the
    // caller sees only the message about 'x'.
    int x = TRY(parse_digit(a));
    int y = TRY(parse_digit(b));
    return x + y;
}

Result<void> check_digit(char c) {
    // The error crosses from Result<int> to Result<void>; the parsed value is dropped.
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

boost::asio::awaitable<Result<int>> digit_later(char c, int& awaited) {
    // Counts bodies that have started, which lets the caller see whether a later step was reached.
    // The counter is held by reference and must outlive the coroutine.
    ++awaited;
    co_return parse_digit(c);
}

boost::asio::awaitable<Result<int>> add_digits_later(char a, char b, int& awaited) {
    CO_TRY_LET(x, co_await digit_later(a, awaited));
    CO_TRY_LET(y, co_await digit_later(b, awaited));
    co_return x + y;
}

boost::asio::awaitable<Result<std::unique_ptr<int>>> boxed(int n) {
    co_return std::make_unique<int>(n);
}

boost::asio::awaitable<Result<int>> unboxed(int n) {
    // The unique_ptr can't be copied, so this compiles only if CO_TRY_LET moves the value out of
    // the result.
    CO_TRY_LET(box, co_await boxed(n));
    co_return *box;
}

template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
    boost::asio::io_context context;
    // Stays empty until the completion handler has run, which tells a finished task from one that
    // never completed.
    std::optional<T> out;
    boost::asio::co_spawn(context, std::move(task), [&out](std::exception_ptr error, T value) {
        EXPECT_FALSE(error);
        out = std::move(value);
    });
    // Returns when the context has no work left, so the handler's reference to out is no longer in
    // use when this function ends.
    context.run();
    EXPECT_TRUE(out);
    return std::move(*out);
}

TEST(BaseError, CoTryLetDeclaresTheValueOrReturnsTheFirstFailure) {
    struct Case {
        std::string_view name;
        char a, b;
        Result<int> expected;
        int awaited;  // a failure returns before the next co_await
    };
    // With 'x' and '3' the count stops at 1, because the second digit_later is not awaited; with
    // '1' and 'y' it reaches 2 before the failure.
    const Case cases[] = {
        {"both digits", '2', '3', 5, 2},
        {"first fails", 'x', '3', fail("'x' is not a digit"), 1},
        {"second fails", '1', 'y', fail("'y' is not a digit"), 2},
    };
    for (const auto& c : cases) {
        int awaited = 0;
        EXPECT_EQ(run_to_end(add_digits_later(c.a, c.b, awaited)), c.expected) << c.name;
        EXPECT_EQ(awaited, c.awaited) << c.name;
    }
    EXPECT_EQ(run_to_end(unboxed(7)), 7) << "a move-only value";
}

TEST(BaseError, WrappedCauseFollowsTheSentence) {
    Error cause("disk full");
    EXPECT_EQ(cause.wrapped("Couldn't save the file").message, "Couldn't save the file: disk full");
}

TEST(BaseGuarded, AnExceptionWhileHeldPoisonsTheValue) {
    Guarded<int> counter(1);
    EXPECT_EQ(counter.with("busy", [](int& v) { return ++v; }).value(), 2);
    // The exception still reaches the caller; with() doesn't turn it into a Result.
    EXPECT_THROW(counter.with("busy",
                              [](int& v) -> int {
                                  v = 99;
                                  throw std::runtime_error("boom");
                              }),
                 std::runtime_error);
    EXPECT_TRUE(counter.poisoned());
    EXPECT_FALSE(counter.lock().has_value());
    // The callback isn't run on the poisoned value, so the 99 left half-way is not handed out; the
    // first argument comes back as the error message.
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
    // The first star unwraps the Result and the second reaches through the guard, which is a
    // temporary and is released at the end of the statement.
    EXPECT_EQ(**text.lock(), "recovered");
}

TEST(BaseGuarded, HoldersAreSerialised) {
    // A plain long has no protection of its own: two overlapping increments could lose one, and
    // the total would fall short of 4 * 10000.
    Guarded<long> total(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i)
                (void)total.with("busy", [](long& v) { v += 1; });
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(**total.lock(), 40000);
}

TEST(BaseSharedGuarded, ReadersShareAWriterThatFailsPoisons) {
    SharedGuarded<std::string> key(std::string("k1"));
    {
        // Both readers live in this inner block so that they are gone before the write that
        // follows it.
        auto first = key.read();
        auto second = key.read();  // a second reader while the first holds it: no deadlock
        ASSERT_TRUE(first && second);
        EXPECT_EQ(**first, "k1");
        EXPECT_EQ(**second, "k1");
    }
    **key.write() = "k2";
    EXPECT_EQ(**key.read(), "k2");
    EXPECT_FALSE(key.poisoned());
    try {
        // The guard is destroyed by the unwinding, before the catch block is entered, and that
        // marks the value as poisoned.
        auto writing = key.write();
        **writing = "half";
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(key.poisoned());
    EXPECT_FALSE(key.read());
    EXPECT_FALSE(key.write());
}

TEST(BaseSharedGuarded, WritingDuringAnUnwindDoesNotPoison) {
    SharedGuarded<int> value(1);
    struct WritesOnUnwind {
        SharedGuarded<int>& value;
        ~WritesOnUnwind() {
            auto writing = value.write();  // taken while an exception is already on its way
        }
    };
    try {
        // The destructor takes and releases the write guard while "boom" is in flight. Only an
        // exception that begins while the guard is held should poison, so a bare check for an
        // active exception would fail here.
        WritesOnUnwind writer{value};
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(value.poisoned());
}

}  // namespace
}  // namespace velmoran
