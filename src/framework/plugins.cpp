/*
 * Routes a framework command through the permission gate to its handler and turns the outcome into
 * a reply. PluginRouter::handle asks the gate first, copies what it needs under a shared lock,
 * serves a registered handler if there is one, and otherwise compares the key with the built-in
 * ones. Built-in commands that take arguments read them through plugin_argument and the helpers on
 * top of it; a failed read leaves the command's lambda as an error, which answer() turns into a
 * rejection. The listen and unlisten commands change EventListeners, which has a mutex of its own.
 */
#include "framework/plugins.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>

#include "framework/acl.h"
#include "framework/app.h"
#include "framework/config.h"
#include "framework/plugin_args.h"
#include "framework/reveal.h"

namespace velmoran::framework {

namespace {

Result<std::string> text_argument(const Call& call, std::string_view arg) {
    const json::Value* v = TRY(plugin_argument(call, arg));
    // No null check is needed: without `optional`, plugin_argument fails on an absent key instead
    // of returning nullptr.
    if (!v->is_string()) return fail(invalid_args(call.name, arg, "invalid type: expected a string"));
    return v->as_string();
}

Result<std::uint32_t> u32_argument(const Call& call, std::string_view arg) {
    const json::Value* v = TRY(plugin_argument(call, arg));
    // The range is checked before the cast, so 4294967296 is refused rather than wrapping to 0.
    if (v->is_u64() && v->as_u64() <= UINT32_MAX) return static_cast<std::uint32_t>(v->as_u64());
    return fail(invalid_args(call.name, arg, "invalid value: expected u32"));
}

// Event names are kept to what a page and a native listener can spell alike.
Result<std::string> event_argument(const Call& call) {
    std::string event = TRY(text_argument(call, "event"));
    // The byte is taken as unsigned char because std::isalnum is undefined for negative values,
    // which a plain char can hold for non-ASCII text.
    bool ok = !event.empty() && std::all_of(event.begin(), event.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    });
    if (!ok)
        return fail(
            invalid_args(call.name, "event",
                         "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
    return event;
}

// An absent payload counts as null, and so does a failed read. The callers read the event name
// from the same call first, so a bytes payload or one that doesn't parse has been refused before
// this runs.
json::Value payload_of(const Call& call) {
    auto v = plugin_argument(call, "payload", true);
    return v && *v ? **v : json::Value(nullptr);
}

// emit_to reaches the app's events only when it names the main web view (or any target): no other web
// view ever receives them.
bool targets_main(const json::Value& target) {
    // A target is either a bare label or an object. In an object, kind "Any" is enough without a
    // label; with another kind the label alone decides.
    if (target.is_string()) return target.as_string() == acl::kMainLabel;
    if (!target.is_object()) return false;
    const json::Value* kind = target.get("kind");
    const json::Value* label = target.get("label");
    if (kind && kind->is_string() && kind->as_string() == "Any") return true;
    return label && label->is_string() && label->as_string() == acl::kMainLabel;
}

// Runs the command at once and replies exactly one time, so the function passed in returns its
// JSON text or an error and must leave call.reply alone.
template <class F>
void answer(Call& call, F&& run) {
    Result<std::string> json = run();
    if (json)
        call.reply.resolve_json(std::move(*json));
    else
        call.reply.reject(json.error().message);
}

Result<void> open_with_system(const std::string& url) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    // The message belongs to the GError, so it is copied before the error is freed.
    std::string cause = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("Failed to open url {}: {}", url, cause);
}

}  // namespace

// The result is a view into `key` and lives no longer than it. A key without a bar comes back
// whole.
std::string_view command_part(std::string_view key) {
    auto bar = key.find('|');
    return bar == std::string_view::npos ? key : key.substr(bar + 1);
}

std::string invalid_args(std::string_view key, std::string_view arg, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", arg, command_part(key), cause);
}

Result<const json::Value*> plugin_argument(const Call& call, std::string_view arg, bool optional) {
    if (call.request.payload.is_bytes())
        return fail(invalid_args(call.name, arg,
                                 fmt::format("command {} expected a value for key {} but the IPC call used a "
                                             "bytes payload",
                                             command_part(call.name), arg)));
    const auto& value = call.request.payload.value();
    if (!value) return fail(invalid_args(call.name, arg, value.error().message));
    const json::Value* found = value->get(arg);
    // With `optional` set, success can still carry a null pointer, so such a caller has to test
    // the pointer as well as the result.
    if (!found && !optional)
        return fail(invalid_args(
            call.name, arg, fmt::format("command {} missing required key {}", command_part(call.name), arg)));
    return found;
}

std::uint32_t EventListeners::listen(std::string event, std::uint32_t handler) {
    std::lock_guard lock(mutex_);
    // Ids run across all events, and clear() leaves the counter alone, so a late unlisten from an
    // earlier page can't hit a new page's listener unless the 32-bit counter has wrapped.
    std::uint32_t id = next_id_++;
    listeners_[std::move(event)].push_back({id, handler});
    return id;
}

void EventListeners::unlisten(std::string_view event, std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(event);
    if (it == listeners_.end()) return;
    // Event and id must both match; an id listed under another event is left in place, and an
    // unknown one is passed over silently.
    std::erase_if(it->second, [&](const Listener& l) { return l.id == id; });
    if (it->second.empty()) listeners_.erase(it);
}

// Returns a copy, so the caller can go through it without the lock; a listener removed meanwhile
// is still in that copy.
std::vector<EventListeners::Listener> EventListeners::of(std::string_view event) const {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(event);
    return it == listeners_.end() ? std::vector<Listener>{} : it->second;
}

void EventListeners::clear() {
    std::lock_guard lock(mutex_);
    listeners_.clear();
}

PluginRouter::PluginRouter() : opener_(open_with_system), revealer_(reveal_with_system) {}

bool PluginRouter::add(std::string key, Handler handler) {
    std::unique_lock lock(mutex_);
    return handlers_.emplace(std::move(key), std::move(handler)).second;
}

void PluginRouter::set_opener(std::function<Result<void>(const std::string&)> opener) {
    std::unique_lock lock(mutex_);
    opener_ = std::move(opener);
}

// The opener is copied under the lock and called after it is released, so a slow one doesn't hold
// up add() or the setters, and one that calls back into the router can't deadlock on this mutex.
Result<void> PluginRouter::open_url(const std::string& url) const {
    std::function<Result<void>(const std::string&)> opener;
    {
        std::shared_lock lock(mutex_);
        opener = opener_;
    }
    return opener(url);
}

void PluginRouter::set_revealer(std::function<Result<void>(const std::filesystem::path&)> revealer) {
    std::unique_lock lock(mutex_);
    revealer_ = std::move(revealer);
}

// Copies, unlocks and then calls, for the same reasons as open_url.
Result<void> PluginRouter::reveal_item(const std::filesystem::path& target) const {
    std::function<Result<void>(const std::filesystem::path&)> revealer;
    {
        std::shared_lock lock(mutex_);
        revealer = revealer_;
    }
    return revealer(target);
}

void PluginRouter::set_restart(std::function<void()> restart) {
    std::unique_lock lock(mutex_);
    restart_ = std::move(restart);
}

void PluginRouter::handle(App& app, Call& call) {
    // The gate comes before the lookup, so a handler registered with add() is behind it too, and a
    // refused caller doesn't learn whether the key has a handler.
    if (auto refusal = acl::refuse(call.name, call.webview, call.origin)) {
        call.reply.reject(std::move(*refusal));
        return;
    }
    Handler handler;
    std::function<Result<void>(const std::string&)> opener;
    std::function<Result<void>(const std::filesystem::path&)> revealer;
    std::function<void()> restart;
    {
        // One lock covers all the copies, so the call works with a single consistent set even if a
        // setter runs meanwhile. The handler then runs unlocked and may itself use the router.
        std::shared_lock lock(mutex_);
        if (auto it = handlers_.find(call.name); it != handlers_.end()) handler = it->second;
        opener = opener_;
        revealer = revealer_;
        restart = restart_;
    }
    if (handler) return handler(app, call);

    const std::string_view key = call.name;
    if (key == "plugin:app|version" || key == "plugin:app|framework_version")
        return answer(call, [] { return Result<std::string>(to_json_text(config::kVersion)); });
    if (key == "plugin:app|name")
        return answer(call, [] { return Result<std::string>(to_json_text(config::kProductName)); });
    if (key == "plugin:app|identifier")
        return answer(call, [&] { return Result<std::string>(to_json_text(app.paths().app_id)); });
    if (key == "plugin:event|listen")
        return answer(call, [&]() -> Result<std::string> {
            std::string event = TRY(event_argument(call));
            std::uint32_t handler_id = TRY(u32_argument(call, "handler"));
            return to_json_text(listeners_.listen(std::move(event), handler_id));
        });
    if (key == "plugin:event|unlisten")
        return answer(call, [&]() -> Result<std::string> {
            std::string event = TRY(event_argument(call));
            // Unlistening something that isn't registered still answers null.
            listeners_.unlisten(event, TRY(u32_argument(call, "eventId")));
            return std::string("null");
        });
    if (key == "plugin:event|emit")
        return answer(call, [&]() -> Result<std::string> {
            std::string event = TRY(event_argument(call));
            TRY(app.emit(event, payload_of(call)));
            return std::string("null");
        });
    if (key == "plugin:event|emit_to")
        return answer(call, [&]() -> Result<std::string> {
            const json::Value* target = TRY(plugin_argument(call, "target"));
            std::string event = TRY(event_argument(call));
            // A target other than the main web view is no error: nothing is emitted and the answer
            // is null. The event name has been checked by then, so a bad one is refused whatever
            // the target.
            if (targets_main(*target)) TRY(app.emit(event, payload_of(call)));
            return std::string("null");
        });
    if (key == "plugin:opener|open_url")
        return answer(call, [&]() -> Result<std::string> {
            std::string url = TRY(text_argument(call, "url"));
            // The gate has admitted the command by now; the address itself is judged here, before
            // the opener sees it.
            if (!acl::opener_admits(url)) return fail("Not allowed to open url {}", url);
            TRY(opener(url));
            return std::string("null");
        });
    if (key == "plugin:opener|reveal_item_in_dir")
        return answer(call, [&]() -> Result<std::string> {
            std::string path = TRY(text_argument(call, "path"));
            TRY(revealer(std::filesystem::path(path)));
            return std::string("null");
        });
    if (key == "plugin:process|restart") {
        // An unset restart gives the same text as an unknown command. The trailing void() lets the
        // rejection and the return share one statement.
        if (!restart) return call.reply.reject(command_not_found_text(call.name)), void();
        // The hook runs before the answer, so it has to return for the page to get its null.
        restart();
        call.reply.resolve_json("null");
        return;
    }
    call.reply.reject(command_not_found_text(call.name));
}

}  // namespace velmoran::framework
