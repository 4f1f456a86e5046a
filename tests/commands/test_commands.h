// test_commands.h: commands that exist only in the tests, declared exactly as product commands are, so
// the tests go through the real dispatcher, readers and replies.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/command.h"
#include "commands/dialogs.h"
#include "framework/app.h"
#include "json/record.h"
#include "support/test_app.h"

namespace velmoran::lib_test {

using commands::sync_command;
using commands::task_command;
using framework::App;
using framework::Channel;
using framework::Request;

struct Note {
    std::int64_t seq = 0;
    std::string role;
};

// A managed state the test app registers; Missing is never registered.
struct Store {
    // Guards `deleted`. The commands below take it for each access, and so should a test that
    // reads the list while commands may still run.
    std::mutex mutex;
    std::vector<std::int64_t> deleted;
};
struct Missing {};

}  // namespace velmoran::lib_test

// The specialization has to be visible before the table below uses echo<Note>, and cannot be
// declared inside lib_test, hence the break between the two namespace blocks.
template <>
struct velmoran::json::Describe<velmoran::lib_test::Note> {
    static constexpr auto record =
        json::record<velmoran::lib_test::Note>("Note", json::field("seq", &velmoran::lib_test::Note::seq),
                                               json::field("role", &velmoran::lib_test::Note::role));
};

namespace velmoran::lib_test {

// A negative id is the failing case: it gives the error and leaves the list as it was. Any other
// id is appended, repeated ones included.
inline Result<void> memory_delete(Store& store, std::int64_t id) {
    std::lock_guard lock(store.mutex);
    if (id < 0) return fail("That memory no longer exists.");
    store.deleted.push_back(id);
    return {};
}

inline std::vector<std::int64_t> memory_list(Store& store) {
    std::lock_guard lock(store.mutex);
    // The copy is made while the lock is still held, so the caller gets a list that later
    // deletions do not change.
    return store.deleted;
}

// Joins what it received with "|", so one reply shows that each argument reached its own
// parameter. An absent conversation shows as "none".
inline std::string memory_add(Store&, std::string text, std::string origin,
                              std::optional<std::string> conversation) {
    return text + "|" + origin + "|" + conversation.value_or("none");
}

// Ignores its arguments, so a call shows only whether they could be read.
inline Result<void> conversation_rename(Store&, std::string id, std::string title) {
    return {};
}

inline std::uint16_t local_api_port(std::uint16_t port) {
    return port;
}

// The state that is not registered stands ahead of the id, which lets a call with a bad id show
// which of the two is reported first.
inline Result<std::int64_t> state_before_args(Missing&, std::int64_t id) {
    return id;
}

// Each use in the table fixes one type, so a call takes a value of that type through the argument
// reader and the reply writer and nothing else.
template <class T>
T echo(T value) {
    return value;
}

// Returns how many numbers were sent. If the send of 2 fails, 0 and 1 have gone out and the result
// is 2; a count of 0 sends nothing and returns 0.
inline std::uint32_t stream_numbers(Channel on_chunk, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i)
        if (!on_chunk.send(i)) return i;
    return count;
}

inline std::string raw_request(const Request& request) {
    const std::string* name = request.headers.find("x-name");
    // A payload that is not raw bytes reports size 0, the same as an empty one.
    std::size_t size = request.payload.is_bytes() ? request.payload.as_bytes()->size() : 0;
    return std::to_string(size) + " " + (name ? *name : "no name");
}

inline framework::RawBytes bytes_reply() {
    return {{0x89, 'P', 'N', 'G'}};
}

inline void nothing_back() {}

inline bool sync_throws() {
    throw std::runtime_error("index 7 out of range");
}

// The result of emit is dropped, so a failed emit does not show in the reply.
inline void emit_event(App& app, std::string name) {
    (void)app.emit(name, std::string_view("payload"));
}

// The tag is taken by value, so it lives in the coroutine across the sleep. Waiting through the
// app's runtime lets a test with a manual clock decide when it ends.
inline boost::asio::awaitable<std::string> task_sleep_echo(App& app, std::string tag, std::uint32_t wait_ms) {
    co_await app.runtime().sleep_for(std::chrono::milliseconds(wait_ms));
    co_return tag;
}

inline boost::asio::awaitable<Result<std::uint32_t>> task_stream(Channel on_progress, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        auto sent = on_progress.send(json::Value(json::Object{{"done", i}}));
        // A failed send ends the task with that error, where stream_numbers would return the count
        // so far.
        if (!sent) co_return fail(sent.error());
    }
    co_return count;
}

inline boost::asio::awaitable<int> task_throws() {
    throw std::logic_error("bad state");
    // Not reached, but the co_return is what makes this a coroutine. Without it the throw would
    // happen in the call itself and not while the task runs.
    co_return 0;
}

// The flag is optional, so the command can also be called with an empty payload.
inline boost::asio::awaitable<void> task_nothing(std::optional<bool> flag) {
    co_return;
}

inline boost::asio::awaitable<std::optional<std::vector<std::string>>> attachments_pick(App& app) {
    framework::DialogRequest request;
    request.title = "Attach files";
    request.filters = {{"Documents", {"pdf", "txt"}}, {"All files", {"*"}}};
    auto picked = co_await commands::pick_files_dialog(app, std::move(request));
    // No choice is kept apart from an empty list: it replies null, where an empty list would reply
    // [].
    if (!picked) co_return std::nullopt;
    std::vector<std::string> out;
    for (const auto& p : *picked)
        out.push_back(p.string());
    co_return out;
}

inline boost::asio::awaitable<std::optional<std::string>> project_pick(App& app) {
    framework::DialogRequest request;
    request.title = "Open a folder as a project";
    auto folder = co_await commands::pick_folder_dialog(app, std::move(request));
    if (!folder) co_return std::nullopt;
    co_return folder->string();
}

// Reports only whether a target was chosen; nothing is written to it. The name goes to the dialog
// as the suggestion, unchanged.
inline boost::asio::awaitable<bool> image_save(App& app, std::string name) {
    framework::DialogRequest request;
    request.title = "Save picture";
    request.filters = {{"PNG image", {"png"}}};
    request.default_name = std::move(name);
    auto target = co_await commands::save_file_dialog(app, std::move(request));
    co_return target.has_value();
}

// Each entry gives the command name, the function and then one name per parameter, in the order of
// the function's signature. The names are those a caller sends and may differ from the C++ ones,
// as with conversationId for `conversation`. A parameter added to a function needs its name added
// here at the same position.
inline constexpr commands::CommandTable kTestTable(std::array{
    sync_command<"memory_delete", &memory_delete, "db", "id">(),
    sync_command<"memory_list", &memory_list, "db">(),
    sync_command<"memory_add", &memory_add, "db", "text", "origin", "conversationId">(),
    sync_command<"conversation_rename", &conversation_rename, "db", "id", "title">(),
    sync_command<"local_api_port", &local_api_port, "port">(),
    sync_command<"state_before_args", &state_before_args, "missing", "id">(),
    sync_command<"echo_text_arg", &echo<std::string>, "value">(),
    sync_command<"echo_i64_arg", &echo<std::int64_t>, "value">(),
    sync_command<"echo_u32_arg", &echo<std::uint32_t>, "value">(),
    sync_command<"echo_u16_arg", &echo<std::uint16_t>, "value">(),
    sync_command<"echo_bool_arg", &echo<bool>, "value">(),
    sync_command<"echo_opt_text", &echo<std::optional<std::string>>, "value">(),
    sync_command<"echo_opt_bool", &echo<std::optional<bool>>, "value">(),
    sync_command<"echo_opt_i64_arg", &echo<std::optional<std::int64_t>>, "value">(),
    sync_command<"echo_opt_u32_arg", &echo<std::optional<std::uint32_t>>, "value">(),
    sync_command<"echo_opt_u64_arg", &echo<std::optional<std::uint64_t>>, "value">(),
    sync_command<"echo_opt_f64_arg", &echo<std::optional<double>>, "value">(),
    sync_command<"echo_text_list", &echo<std::vector<std::string>>, "value">(),
    sync_command<"echo_i64_list", &echo<std::vector<std::int64_t>>, "value">(),
    sync_command<"echo_text_map", &echo<std::map<std::string, std::string>>, "value">(),
    sync_command<"echo_raw_value", &echo<json::Value>, "value">(),
    sync_command<"echo_record_arg", &echo<Note>, "value">(),
    sync_command<"echo_note_list", &echo<std::vector<Note>>, "value">(),
    sync_command<"stream_numbers", &stream_numbers, "onChunk", "count">(),
    sync_command<"raw_request_cmd", &raw_request, "request">(),
    sync_command<"bytes_reply_cmd", &bytes_reply>(),
    sync_command<"nothing_back_cmd", &nothing_back>(),
    sync_command<"sync_throws_cmd", &sync_throws>(),
    sync_command<"emit_event_cmd", &emit_event, "app", "name">(),
    task_command<"task_sleep_echo", &task_sleep_echo, "app", "tag", "waitMs">(),
    task_command<"task_stream_cmd", &task_stream, "onProgress", "count">(),
    task_command<"task_throws_cmd", &task_throws>(),
    task_command<"task_nothing_cmd", &task_nothing, "flag">(),
    task_command<"attachments_pick", &attachments_pick, "app">(),
    task_command<"project_pick", &project_pick, "app">(),
    task_command<"image_save", &image_save, "app", "name">(),
});

// Ties the table to a plain function, the form in which TableApp hands it to the test app.
inline bool dispatch_test_command(App& app, framework::Call& call) {
    return commands::dispatch(kTestTable, app, call);
}

// A test app running the table above, with Store managed; time runs on `clock` when one is given.
class TableApp : public testing::TestApp {
public:
    // The base class is built before `store`, so the state can be registered only in the body; no
    // command that takes a Store may run earlier.
    explicit TableApp(std::shared_ptr<framework::ManualClock> clock = nullptr)
        : TestApp(Options{dispatch_test_command, std::move(clock), 0}), store(std::make_shared<Store>()) {
        app().manage(store);
    }
    // Public, so a test can look at what the commands recorded without going through memory_list.
    std::shared_ptr<Store> store;
};

}  // namespace velmoran::lib_test
