// command.h: how a command is declared, and the mechanics every command runs by.
//
// A command is a plain function; its parameters say what it takes, in order:
//   framework::App&                 the application handle ("app"), never refused
//   T& (non-const)                  the managed state of type T, fetched by type
//   const framework::Request&       the raw request: the payload as it came, with the headers
//   framework::Channel              a channel named by a "__CHANNEL__:N" text argument
//   anything else (by value)        a JSON argument read by its key (std::optional<T> for optional ones)
// It returns Result<T> or T (void for nothing; framework::RawBytes for a binary reply); a task command
// is a coroutine returning boost::asio::awaitable of that. One line declares it, giving the name and
// one key per parameter:
//
//   Result<void> memory_delete(Db& db, std::int64_t id);
//   sync_command<"memory_delete", &memory_delete, "db", "id">()
//
// Parameters are filled in declared order; the first one that fails answers the call and the command
// does not run. The payload is parsed at most once, when the first JSON argument is read.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "framework/app.h"
#include "framework/call.h"
#include "framework/channel.h"
#include "framework/json_text.h"
#include "json/record.h"
#include "json/value.h"

namespace velmoran::commands {

// Synchronous commands run on the IPC thread and reply before it moves on; task commands run as one
// coroutine on the async workers and reply when it ends.
enum class Kind : std::uint8_t { Sync, Task };

// One argument a command reads from its call: a JSON key (optional or not), a channel named by a
// "__CHANNEL__:N" text, or the whole request as it came (bytes with headers).
struct Argument {
    enum class Kind : std::uint8_t { Json, Optional, Channel, Raw };
    std::string_view key;
    Kind kind;
};

struct CommandEntry {
    std::string_view name;
    Kind kind;
    // Runs the command (sync) or starts its task, taking the call's contents; the reply follows from it.
    void (*start)(framework::App& app, framework::Call& call);
    // What the call must carry, in the declared order; the application handle and state are not in it.
    std::span<const Argument> arguments = {};
};

// Command names are 9 to 25 bytes; anything else is answered as unknown without a comparison.
inline constexpr std::size_t kMinNameLength = 9;
inline constexpr std::size_t kMaxNameLength = 25;

inline constexpr std::string_view kUnexpectedFailureText =
    "The command failed unexpectedly. Try again, and restart the app if it keeps happening.";

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause);
std::string missing_key_cause(std::string_view command, std::string_view key);
std::string bytes_payload_cause(std::string_view command, std::string_view key);
std::string missing_state_text(std::string_view field, std::string_view command);
std::string invalid_channel_text(std::string_view given);

// Answers a call whose command threw: logs the command's name and the exception's message (never an
// argument), then rejects the call with kUnexpectedFailureText unless it was answered already.
void answer_unexpected_failure(framework::Call& call, std::string_view command, std::exception_ptr error);

template <std::size_t N>
struct FixedString {
    char text[N]{};
    constexpr FixedString(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i)
            text[i] = s[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct awaitable_of {
    static constexpr bool value = false;
};
template <class T, class E>
struct awaitable_of<boost::asio::awaitable<T, E>> {
    static constexpr bool value = true;
    using type = T;
};

template <class T>
struct result_of {
    static constexpr bool is_result = false;
    using value = T;
};
template <class T>
struct result_of<Result<T>> {
    static constexpr bool is_result = true;
    using value = T;
};

template <class F>
struct signature;
template <class R, class... A>
struct signature<R (*)(A...)> {
    using result = R;
    using params = std::tuple<A...>;
};
template <class R, class... A>
struct signature<R (*)(A...) noexcept> : signature<R (*)(A...)> {};

enum class ParamKind { App, State, Json, Channel, Raw };

template <class P>
constexpr ParamKind param_kind() {
    using D = std::remove_cvref_t<P>;
    if constexpr (std::is_same_v<P, framework::App&>)
        return ParamKind::App;
    else if constexpr (std::is_same_v<P, const framework::Request&>)
        return ParamKind::Raw;
    else if constexpr (std::is_same_v<D, framework::Channel>)
        return ParamKind::Channel;
    else if constexpr (std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>)
        return ParamKind::State;
    else
        return ParamKind::Json;
}

template <class P>
using Slot = std::conditional_t<
    param_kind<P>() == ParamKind::App, framework::App*,
    std::conditional_t<param_kind<P>() == ParamKind::State, std::remove_reference_t<P>*,
                       std::conditional_t<param_kind<P>() == ParamKind::Raw, const framework::Request*,
                                          std::remove_cvref_t<P>>>>;

struct Filling {
    framework::App& app;
    framework::Call& call;
    std::string_view command;
    std::string error;
};

}  // namespace detail

// Reads a value as T the way a record field is read; the error is the reader's cause.
template <class T>
Result<T> read_value(const json::Value& value) {
    if constexpr (std::is_same_v<T, json::Value>)
        return value;
    else
        return json::from_value<T>(value);
}

// Reads the JSON argument `key` of a call's payload as T (std::optional<T> for an optional argument).
// The error is the whole refusal text.
template <class T>
Result<T> read_arg(const framework::Request& request, std::string_view command, std::string_view key) {
    // Bytes never stand for an absent key: an optional argument is refused too.
    if (request.payload.is_bytes())
        return fail(invalid_args_text(key, command, bytes_payload_cause(command, key)));
    const Result<json::Value>& parsed = request.payload.value();
    if (!parsed) return fail(invalid_args_text(key, command, parsed.error().message));
    const json::Value* value = parsed->get(key);  // nullptr also when the payload is not an object
    if constexpr (detail::is_optional<T>::value) {
        if (!value || value->is_null()) return T{};
        auto read = read_value<typename T::value_type>(*value);
        if (!read) return fail(invalid_args_text(key, command, read.error().message));
        return T(std::move(*read));
    } else {
        if (!value) return fail(invalid_args_text(key, command, missing_key_cause(command, key)));
        auto read = read_value<T>(*value);
        if (!read) return fail(invalid_args_text(key, command, read.error().message));
        return read;
    }
}

// Reads a channel argument: a text, then "__CHANNEL__:N".
Result<framework::Channel> read_channel(framework::App& app, const framework::Request& request,
                                        std::string_view command, std::string_view key);

// Fetches a managed state; the error is the missing-state text.
template <class T>
Result<T*> fetch_state(framework::App& app, std::string_view command, std::string_view field) {
    if (T* state = app.state<T>()) return state;
    return fail(missing_state_text(field, command));
}

namespace detail {

template <class P>
bool fill_one(std::optional<Slot<P>>& slot, std::string_view key, Filling& f) {
    constexpr ParamKind kind = param_kind<P>();
    if constexpr (kind == ParamKind::App) {
        slot = &f.app;
        return true;
    } else if constexpr (kind == ParamKind::Raw) {
        slot = &f.call.request;
        return true;
    } else {
        auto got = [&] {
            if constexpr (kind == ParamKind::State)
                return fetch_state<std::remove_reference_t<P>>(f.app, f.command, key);
            else if constexpr (kind == ParamKind::Channel)
                return read_channel(f.app, f.call.request, f.command, key);
            else
                return read_arg<std::remove_cvref_t<P>>(f.call.request, f.command, key);
        }();
        if (!got) {
            f.error = std::move(got.error().message);
            return false;
        }
        slot.emplace(std::move(*got));
        return true;
    }
}

template <class P>
decltype(auto) pass(Slot<P>& slot) {
    constexpr ParamKind kind = param_kind<P>();
    if constexpr (kind == ParamKind::App || kind == ParamKind::State || kind == ParamKind::Raw)
        return *slot;
    else
        return std::move(slot);
}

template <class Params>
struct Binder;
template <class... P>
struct Binder<std::tuple<P...>> {
    static constexpr std::size_t count = sizeof...(P);
    using Slots = std::tuple<std::optional<Slot<P>>...>;

    // The application handle is always named "app", as every command that takes it calls it.
    static constexpr bool app_named_app(const std::array<std::string_view, count>& keys) {
        return app_named_app_each(keys, std::index_sequence_for<P...>{});
    }

    static bool fill(Slots& slots, const std::array<std::string_view, count>& keys, Filling& f) {
        return fill_each(slots, keys, f, std::index_sequence_for<P...>{});
    }
    template <class F>
    static decltype(auto) invoke(F fn, Slots& slots) {
        return invoke_each(fn, slots, std::index_sequence_for<P...>{});
    }

    // The parameters the call fills: JSON keys, channels and the raw request.
    static constexpr std::size_t argument_count =
        ((param_kind<P>() == ParamKind::Json || param_kind<P>() == ParamKind::Channel ||
          param_kind<P>() == ParamKind::Raw) +
         ... + 0);
    static constexpr std::array<Argument, argument_count> arguments(const std::array<std::string_view, count>& keys) {
        std::array<Argument, argument_count> out{};
        std::size_t n = 0;
        std::size_t i = 0;
        (add_argument<P>(out, n, keys[i++]), ...);
        return out;
    }

private:
    template <class Q>
    static constexpr void add_argument(std::array<Argument, argument_count>& out, std::size_t& n,
                                       std::string_view key) {
        constexpr ParamKind kind = param_kind<Q>();
        if constexpr (kind == ParamKind::Json)
            out[n++] = {key, is_optional<std::remove_cvref_t<Q>>::value ? Argument::Kind::Optional
                                                                        : Argument::Kind::Json};
        else if constexpr (kind == ParamKind::Channel)
            out[n++] = {key, Argument::Kind::Channel};
        else if constexpr (kind == ParamKind::Raw)
            out[n++] = {key, Argument::Kind::Raw};
    }
    template <std::size_t... I>
    static constexpr bool app_named_app_each(const std::array<std::string_view, count>& keys,
                                             std::index_sequence<I...>) {
        return ((param_kind<P>() != ParamKind::App || keys[I] == "app") && ... && true);
    }
    template <std::size_t... I>
    static bool fill_each(Slots& slots, const std::array<std::string_view, count>& keys, Filling& f,
                          std::index_sequence<I...>) {
        // && evaluates left to right and stops at the first failure: the declared order.
        return (fill_one<P>(std::get<I>(slots), keys[I], f) && ...);
    }
    template <class F, std::size_t... I>
    static decltype(auto) invoke_each(F fn, Slots& slots, std::index_sequence<I...>) {
        return fn(pass<P>(*std::get<I>(slots))...);
    }
};

// Sends a command's outcome as the call's one reply.
template <class T>
void reply_value(framework::ReplyHandle& reply, T&& value) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, framework::RawBytes>)
        reply.resolve_bytes(std::move(value.data));
    else
        reply.resolve_json(framework::to_json_text(value));
}

template <class R>
void reply_outcome(framework::ReplyHandle& reply, R&& outcome) {
    using D = std::remove_cvref_t<R>;
    if constexpr (result_of<D>::is_result) {
        if (!outcome) {
            reply.reject(std::move(outcome.error().message));
            return;
        }
        if constexpr (std::is_void_v<typename result_of<D>::value>)
            reply.resolve_json("null");
        else
            reply_value(reply, std::move(*outcome));
    } else {
        reply_value(reply, std::forward<R>(outcome));
    }
}

template <auto Fn, FixedString... Keys>
struct Declared {
    using Sig = signature<decltype(Fn)>;
    using B = Binder<typename Sig::params>;
    static_assert(sizeof...(Keys) == B::count, "give one key (or state name) per parameter, in order");
    static constexpr std::array<std::string_view, sizeof...(Keys)> keys{Keys.view()...};
    static_assert(B::app_named_app(keys), "the application handle's key is \"app\"");
    static constexpr std::array<Argument, B::argument_count> arguments = B::arguments(keys);
};

template <FixedString Name, auto Fn, FixedString... Keys>
void run_sync(framework::App& app, framework::Call& call) {
    using D = Declared<Fn, Keys...>;
    using R = typename D::Sig::result;
    try {
        Filling filling{app, call, Name.view(), {}};
        typename D::B::Slots slots;
        if (!D::B::fill(slots, D::keys, filling)) {
            call.reply.reject(std::move(filling.error));
            return;
        }
        if constexpr (std::is_void_v<R>) {
            D::B::invoke(Fn, slots);
            call.reply.resolve_json("null");
        } else {
            reply_outcome(call.reply, D::B::invoke(Fn, slots));
        }
    } catch (...) {
        answer_unexpected_failure(call, Name.view(), std::current_exception());
    }
}

template <FixedString Name, auto Fn, FixedString... Keys>
boost::asio::awaitable<void> run_task(framework::App& app, framework::Call call) {
    using D = Declared<Fn, Keys...>;
    using Inner = typename awaitable_of<typename D::Sig::result>::type;
    std::exception_ptr failure;
    try {
        Filling filling{app, call, Name.view(), {}};
        typename D::B::Slots slots;
        if (!D::B::fill(slots, D::keys, filling)) {
            call.reply.reject(std::move(filling.error));
            co_return;
        }
        if constexpr (std::is_void_v<Inner>) {
            co_await D::B::invoke(Fn, slots);
            call.reply.resolve_json("null");
        } else {
            reply_outcome(call.reply, co_await D::B::invoke(Fn, slots));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) answer_unexpected_failure(call, Name.view(), failure);
}

template <FixedString Name, auto Fn, FixedString... Keys>
void start_task(framework::App& app, framework::Call& call) {
    app.runtime().spawn(run_task<Name, Fn, Keys...>(app, std::move(call)));
}

}  // namespace detail

// Declares a command that runs on the IPC thread.
template <FixedString Name, auto Fn, FixedString... Keys>
constexpr CommandEntry sync_command() {
    static_assert(!detail::awaitable_of<typename detail::signature<decltype(Fn)>::result>::value,
                  "a coroutine is a task command");
    return {Name.view(), Kind::Sync, &detail::run_sync<Name, Fn, Keys...>,
            detail::Declared<Fn, Keys...>::arguments};
}

// Declares a command that runs as a task on the async workers.
template <FixedString Name, auto Fn, FixedString... Keys>
constexpr CommandEntry task_command() {
    static_assert(detail::awaitable_of<typename detail::signature<decltype(Fn)>::result>::value,
                  "a task command returns boost::asio::awaitable<...>");
    return {Name.view(), Kind::Task, &detail::start_task<Name, Fn, Keys...>,
            detail::Declared<Fn, Keys...>::arguments};
}

// The commands of one table, sorted by (length, bytes) when the program is built, so a lookup compares
// only names of the call's length and allocates nothing.
template <std::size_t N>
class CommandTable {
public:
    constexpr explicit CommandTable(std::array<CommandEntry, N> entries) : entries_(entries) {
        std::sort(entries_.begin(), entries_.end(), before);
        for (std::size_t i = 0; i < N; ++i) {
            const std::size_t length = entries_[i].name.size();
            if (length < kMinNameLength || length > kMaxNameLength)
                throw std::logic_error("command names are 9 to 25 bytes");
            if (i > 0 && entries_[i - 1].name == entries_[i].name)
                throw std::logic_error("a command name is declared twice");
        }
        for (std::size_t length = 0; length < first_.size(); ++length) {
            std::size_t i = 0;
            while (i < N && entries_[i].name.size() < length)
                ++i;
            first_[length] = static_cast<std::uint16_t>(i);
        }
    }

    // The command of exactly that name (case-sensitive, whole name), or nullptr.
    constexpr const CommandEntry* find(std::string_view name) const noexcept {
        const std::size_t length = name.size();
        if (length < kMinNameLength || length > kMaxNameLength) return nullptr;
        const CommandEntry* begin = entries_.data() + first_[length];
        const CommandEntry* end = entries_.data() + first_[length + 1];
        const CommandEntry* at = std::lower_bound(
            begin, end, name, [](const CommandEntry& e, std::string_view n) { return e.name < n; });
        return (at != end && at->name == name) ? at : nullptr;
    }

    constexpr std::span<const CommandEntry> entries() const { return entries_; }

private:
    static constexpr bool before(const CommandEntry& a, const CommandEntry& b) {
        if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
        return a.name < b.name;
    }

    std::array<CommandEntry, N> entries_;
    std::array<std::uint16_t, kMaxNameLength + 2> first_{};
};

// One table from the per-area declaration arrays.
template <std::size_t... N>
constexpr auto join(const std::array<CommandEntry, N>&... parts) {
    std::array<CommandEntry, (N + ... + 0)> all{};
    std::size_t at = 0;
    ((std::copy(parts.begin(), parts.end(), all.begin() + at), at += N), ...);
    return all;
}

// Finds the call's command in `table` and runs or starts it: true. False when no command has that name;
// the call is then untouched (its payload not even looked at) and the framework answers it.
template <std::size_t N>
bool dispatch(const CommandTable<N>& table, framework::App& app, framework::Call& call) {
    const CommandEntry* entry = table.find(call.name);
    if (!entry) return false;
    entry->start(app, call);
    return true;
}

}  // namespace velmoran::commands
