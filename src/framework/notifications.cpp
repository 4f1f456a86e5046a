/*
 * Answers the notification plugin's three commands and shows notifications from a single worker
 * thread. A notify call has its arguments checked first, its title and body go into a bounded
 * queue, and the call is answered without waiting for the service. The worker takes one pair at a
 * time and calls the notifier with the mutex released. Mutex, condition variable, queue and flags
 * sit in a block the worker co-owns, so a detached worker can outlive the queue object.
 */
#include "framework/notifications.h"

#include <fmt/format.h>

#include "framework/app.h"
#include "json/value.h"
#include "log/log.h"

namespace velmoran::framework {
namespace {

constexpr std::string_view kLogTarget = "velmoran_lib::notifications";

std::string invalid_options(std::string_view cause) {
    return fmt::format("invalid args `options` for command `notify`: {}", cause);
}

// The title and body of a notify call.
Result<std::pair<std::string, std::string>> notify_arguments(const Call& call) {
    if (call.request.payload.is_bytes()) return fail(invalid_options("the IPC call used a bytes payload"));
    const auto& value = call.request.payload.value();
    if (!value) return fail(invalid_options(value.error().message));
    const json::Value* options = value->get("options");
    if (!options) return fail(invalid_options("command notify missing required key options"));
    if (!options->is_object()) return fail(invalid_options("invalid type: expected an object"));
    const json::Value* title = options->get("title");
    if (!title || !title->is_string()) return fail(invalid_options("`title` must be a string"));
    const json::Value* body = options->get("body");
    // An absent or null `body` passes and becomes an empty string below: a title "Hi" with a null
    // body gives ("Hi", ""), while a number as body is refused.
    if (body && !body->is_null() && !body->is_string())
        return fail(invalid_options("`body` must be a string"));
    return std::pair{title->as_string(), body && body->is_string() ? body->as_string() : std::string()};
}

}  // namespace

NotificationQueue::NotificationQueue(std::shared_ptr<Notifier> notifier)
    : shared_(std::make_shared<Shared>()), worker_(work, shared_, std::move(notifier)) {}

NotificationQueue::~NotificationQueue() {
    bool busy;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        shared_->waiting.clear();
        // Read under the same lock that sets `stopping`: if false, the worker can't start another
        // notification, so the join is short. If true, it is inside show() and a join would last
        // as long as the service takes.
        busy = shared_->busy;
    }
    shared_->wake.notify_all();
    if (busy)
        worker_.detach();
    else
        worker_.join();
}

void NotificationQueue::post(std::string title, std::string body) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping) return;
        // With 16 waiting, a 17th pushes out the front one. The notification being shown has
        // already left the queue and doesn't count.
        if (shared_->waiting.size() >= kMaxWaiting) shared_->waiting.pop_front();
        shared_->waiting.emplace_back(std::move(title), std::move(body));
    }
    shared_->wake.notify_one();
}

void NotificationQueue::work(std::shared_ptr<Shared> shared, std::shared_ptr<Notifier> notifier) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->wake.wait(lock, [&] { return shared->stopping || !shared->waiting.empty(); });
        if (shared->stopping) return;
        auto [title, body] = std::move(shared->waiting.front());
        shared->waiting.pop_front();
        shared->busy = true;
        lock.unlock();
        auto shown = notifier->show(title, body);
        if (!shown) log::warn(kLogTarget, "a notification wasn't shown: {}", shown.error().message);
        // `shared` is this thread's own reference, so after a detach the lock still exists; the
        // next pass then sees `stopping` and ends.
        lock.lock();
        shared->busy = false;
    }
}

void install_notifications(App& app, std::shared_ptr<Notifier> notifier) {
    auto queue = std::make_shared<NotificationQueue>(std::move(notifier));
    if (!app.manage(queue)) return;
    app.plugins().add("plugin:notification|is_permission_granted",
                      [](App&, Call& call) { call.reply.resolve_json("true"); });
    app.plugins().add("plugin:notification|request_permission",
                      [](App&, Call& call) { call.reply.resolve_json("\"granted\""); });
    app.plugins().add("plugin:notification|notify", [queue](App&, Call& call) {
        auto args = notify_arguments(call);
        if (!args) return call.reply.reject(args.error().message), void();
        queue->post(std::move(args->first), std::move(args->second));
        call.reply.resolve_json("null");
    });
}

}  // namespace velmoran::framework
