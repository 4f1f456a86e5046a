// error.h: the error type every fallible operation returns, and the macro that propagates it.
#pragma once
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace velmoran {

// One sentence a user can read (or, inside a module, a short cause that a caller wraps into one).
struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}

    // "{sentence}: {cause}", the form in which a wrapped cause reaches the user.
    Error wrapped(std::string_view sentence) const { return Error(fmt::format("{}: {}", sentence, message)); }

    bool operator==(const Error&) const = default;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }

template <class... Args>
tl::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return tl::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

namespace detail {
template <class T>
T take_value(tl::expected<T, Error>&& r) {
    return std::move(*r);
}
inline void take_value(tl::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace velmoran

// Evaluates a Result; on failure returns its Error from the enclosing function, otherwise yields the value.
#define TRY(expr)                                                              \
    ({                                                                         \
        auto _try_result = (expr);                                             \
        if (!_try_result) return tl::make_unexpected(std::move(_try_result.error())); \
        ::velmoran::detail::take_value(std::move(_try_result));                \
    })

// TRY for coroutines, as a declaration: `CO_TRY_LET(x, co_await f());` declares `x` as the value, or
// co_returns the Error. g++ 12 crashes on a statement expression around co_await, so this expands to
// declarations and an if; the Result itself stays in scope as `x_try_result`.
#define CO_TRY_LET(name, expr)                                                                   \
    auto name##_try_result = (expr);                                                             \
    if (!name##_try_result) co_return tl::make_unexpected(std::move(name##_try_result.error())); \
    auto name = std::move(*name##_try_result)
