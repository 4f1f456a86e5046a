/*
 * Runs the application core in memory. A call is labelled as coming from the main page and
 * submitted to the App, and its reply returns through a callback or a future. What the app emits
 * or sends on a channel ends in one Capture, whose mutex guards the lists and whose condition
 * variable wakes waiting readers. Set a watcher or close a channel before the traffic it should
 * affect, since neither reaches back to what is already recorded.
 */
#include "framework/headless.h"

#include <algorithm>

namespace velmoran::framework {

Result<void> Capture::emit(std::string_view event, std::string payload_json) {
    {
        std::lock_guard lock(mutex_);
        CapturedEvent captured{std::string(event), std::move(payload_json)};
        // The watcher gets a pointer to this local event, good only during the call, and must run
        // before the move below empties it. It must not call back into this Capture, whose mutex
        // is held.
        if (watcher_) watcher_(&captured, nullptr);
        if (keep_) events_.push_back(std::move(captured));
    }
    changed_.notify_all();
    return {};
}

Result<void> Capture::deliver(std::uint32_t channel, std::string message_json) {
    return record(ChannelMessage{channel, std::move(message_json)});
}

Result<void> Capture::deliver_checked(std::uint32_t channel, std::string message_json) {
    return record(ChannelMessage{channel, std::move(message_json), /*checked_utf8=*/true});
}

Result<void> Capture::record(ChannelMessage message) {
    const std::uint32_t channel = message.channel;
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock that close_channel takes, so nothing more is recorded for a
        // channel once closing it has returned.
        if (std::find(closed_.begin(), closed_.end(), channel) != closed_.end())
            return fail("The page no longer listens on channel {}.", channel);
        if (watcher_) watcher_(nullptr, &message);
        if (keep_) messages_.push_back(std::move(message));
    }
    changed_.notify_all();
    return {};
}

void Capture::watch(Watcher watcher, bool keep) {
    std::lock_guard lock(mutex_);
    watcher_ = std::move(watcher);
    // Without a watcher everything is kept, whatever `keep` says, or messages would vanish unseen.
    keep_ = keep || !watcher_;
}

void Capture::close_channel(std::uint32_t channel) {
    std::lock_guard lock(mutex_);
    closed_.push_back(channel);
}

std::vector<CapturedEvent> Capture::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> Capture::messages(std::uint32_t channel) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& m : messages_)
        if (m.channel == channel) out.push_back(m.message);
    return out;
}

bool Capture::wait_events(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
}

bool Capture::wait_messages(std::uint32_t channel, std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        return static_cast<std::size_t>(std::count_if(messages_.begin(), messages_.end(), [&](const auto& m) {
                   return m.channel == channel;
               })) >= count;
    });
}

HeadlessHost::HeadlessHost(Options options)
    : runtime_(std::move(options.runtime)),
      capture_(std::make_shared<Capture>()),
      dialogs_(std::make_shared<ScriptedDialogs>()),
      app_(std::make_unique<App>(runtime_, std::move(options.paths),
                                 Hosts{capture_, capture_, dialogs_, headless_webviews()})),
      menus_(std::make_shared<RecordingMenuHost>()),
      menu_table_(install_menus(*app_, menus_)) {
    // install_menus needs the host first, so the host learns of its table only here.
    menus_->attach_table(menu_table_);
}

HeadlessHost::~HeadlessHost() {
    // Members are destroyed in reverse order, the App before the runtime, so the runtime is
    // stopped while the App still exists.
    runtime_.stop();
}

std::future<Reply> HeadlessHost::call(std::string name, Payload payload, Headers headers) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    call(std::move(name), std::move(payload), std::move(headers),
         [promise](Reply reply) { promise->set_value(std::move(reply)); });
    return future;
}

void HeadlessHost::call(std::string name, Payload payload, Headers headers, std::function<void(Reply)> done) {
    Call c;
    c.name = std::move(name);
    c.request = Request{std::move(payload), std::move(headers)};
    c.reply = ReplyHandle::to(std::move(done));
    // The headless host stands in for the main page.
    c.webview = "main";
    c.origin = "app://localhost";
    app_->submit(std::move(c));
}

}  // namespace velmoran::framework
