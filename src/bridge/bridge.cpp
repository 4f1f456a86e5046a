/*
 * Links two kinds of coroutine through a table of open requests. The poll loop asks the relay for
 * work, registers a channel for each request, spawns a reply task on it and then emits the request
 * to the frontend. The frontend's lines come back through send() and end() into that channel, and
 * the reply task drains it in batches and posts them. The table sits behind a lock, and a token
 * per registration tells a reply task from a newer one under the same id. One stop signal cuts
 * short the waits and fetches of both.
 */
#include "bridge/bridge.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/race.h"
#include "bridge/records.h"
#include "log/log.h"

namespace velmoran::bridge {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kLogTarget = "bridge";

// Only tells the frontend; the table entry and its channel stay as they are.
void emit_cancel(const Host& host, std::string_view id) {
    host.emit(kCancelEvent, json::Value(std::string(id)));
}

// Sleeps `span` on the app's clock; false when the bridge stopped first.
boost::asio::awaitable<bool> pause(const Host& host, StopSignal stop, milliseconds span) {
    auto raced = co_await race(host.runtime->sleep_for(span), stop.wait());
    // The second check covers a stop that comes in just as the sleep wins the race.
    co_return raced.index() == 0 && !stop.should_stop();
}

// Waits until the bridge is enabled; false when it stopped first.
boost::asio::awaitable<bool> until_enabled(Watched<bool>& enabled, StopSignal stop) {
    auto raced = co_await race(enabled.wait_until([](const bool& on) { return on; }), stop.wait());
    // Winning the race isn't enough: the wait must itself report true, since stop() closes the
    // very value it waits on.
    co_return raced.index() == 0 && std::get<0>(raced) && !stop.should_stop();
}

// Decides poll_loop's next step: Work polls again at once, Failed backs off, SignedOut takes a
// fixed pause and Stopped ends the loop.
enum class Polled { Work, Failed, SignedOut, Stopped };

// One poll, the work it brought handed out.
boost::asio::awaitable<Polled> poll_once(Bridge& bridge, const std::shared_ptr<Host>& host,
                                         const std::shared_ptr<Bridge>& owner) {
    const StopSignal stop = bridge.stopping();
    auto prepared = account::authorized_request(host->website(), "GET", kPollPath);
    // No token, an unreadable credential store, no usable origin or client: as good as signed out.
    if (!prepared) co_return Polled::SignedOut;
    prepared->request.limits.total = host->limits.poll;
    http::Outcome<http::Response> answer =
        co_await prepared->client->fetch(std::move(prepared->request), {}, stop);
    // Looked at before the answer, so work that arrives together with a stop starts no reply task.
    if (stop.should_stop()) co_return Polled::Stopped;
    if (!answer) {
        // The error has a status only if the response got that far; without one the comparison is
        // false and the poll counts as Failed.
        if (answer.error().status == 401) co_return Polled::SignedOut;
        co_return Polled::Failed;
    }
    if (answer->head.status == 401) co_return Polled::SignedOut;
    if (!answer->head.success()) co_return Polled::Failed;
    auto work = json::from_text<Work>(answer->body);
    if (!work) {
        log::warn(kLogTarget, "the relay's answer wasn't understood: {}", work.error().message);
        co_return Polled::Failed;
    }
    // Cancels go out before requests, so an id found in both lists doesn't have its new request
    // cancelled by the older notice.
    for (const std::string& id : work->cancelled)
        emit_cancel(*host, id);
    for (Request& request : work->requests) {
        // The channel has to be in the table before the event goes out: send() drops lines for an
        // id it doesn't find, and the frontend may answer at once.
        Bridge::Registered channel = bridge.open(request.id);
        host->runtime->spawn(reply_task(owner, host, request.id, std::move(channel)));
        // Written anew from the parsed value: keys sorted, no spacing of the relay's.
        host->emit(kRequestEvent, json::Value(json::Object{{"body", std::move(request.body)}, {"id", request.id}}));
    }
    co_return Polled::Work;
}

enum class Posted { Delivered, Cancelled, GaveUp, Stopped };

// Posts one batch in at most four tries.
boost::asio::awaitable<Posted> post_batch(const Bridge& bridge, const Host& host, const std::string& body) {
    const StopSignal stop = bridge.stopping();
    for (int attempt = 0; attempt < kReplyTries; ++attempt) {
        // Waits 1, 2 and 3 seconds before the second, third and fourth try, so the pauses add up
        // to 6 seconds at most.
        if (attempt > 0 && !co_await pause(host, stop, std::chrono::seconds(attempt))) co_return Posted::Stopped;
        // Built anew for each try, because fetch consumes the request; the body is copied for the
        // same reason.
        auto prepared = account::authorized_request(host.website(), "POST", kReplyPath);
        if (!prepared) co_return Posted::GaveUp;
        prepared->request.limits.total = host.limits.reply;
        prepared->request.headers.push_back({"Content-Type", "application/json", false});
        prepared->request.body = body;
        http::Outcome<http::Response> answer =
            co_await prepared->client->fetch(std::move(prepared->request), {}, stop);
        if (stop.should_stop()) co_return Posted::Stopped;
        // Stays 0 when no status arrived. That matches neither range below, so it is retried, as a
        // 5xx is.
        int status = 0;
        if (answer)
            status = answer->head.status;
        else if (answer.error().status)
            status = *answer.error().status;  // the head came, the body broke off
        // A success status settles it even if the body broke off: another try would post the same
        // lines twice.
        if (status >= 200 && status < 300) {
            // Delivered; an answer that is no Reply counts as not cancelled.
            if (!answer) co_return Posted::Delivered;
            auto reply = json::from_text<Reply>(answer->body);
            co_return reply && reply->cancelled ? Posted::Cancelled : Posted::Delivered;
        }
        // A refusal ends the tries at once, a 401 included, whereas the poll loop waits out a 401
        // and asks again.
        if (status >= 400 && status < 500) co_return Posted::GaveUp;
    }
    co_return Posted::GaveUp;
}

}  // namespace

void Bridge::send(std::string_view id, std::string line) {
    std::optional<relay::TextSender> sender;
    if (auto pending = pending_.lock()) {
        auto at = (*pending)->open.find(id);
        if (at != (*pending)->open.end()) sender = at->second.sender;
    }
    // Sent after the lock is let go: the channel never waits, but its lock is its own.
    if (sender) sender->send(std::move(line));
}

void Bridge::end(std::string_view id) {
    std::optional<relay::TextSender> closing;
    if (auto pending = pending_.lock()) {
        auto at = (*pending)->open.find(id);
        if (at == (*pending)->open.end()) return;
        closing = std::move(at->second.sender);
        (*pending)->open.erase(at);
    }
    // The last sender goes here, outside the lock, which closes the channel.
}

Bridge::Registered Bridge::open(const std::string& id) {
    auto [sender, receiver] = relay::text_channel();
    // Declared before the lock so that it is destroyed after it: the older channel closes once the
    // table is free again.
    std::optional<relay::TextSender> replaced;
    auto pending = pending_.lock();
    // An unusable table takes no request: its reply task finds the channel closed and posts `done`.
    if (!pending) return Registered{std::move(receiver), 0};
    // Counts from 1, so the 0 handed out with an unusable table never equals an entry's token.
    const std::uint64_t token = (*pending)->next_token++;
    auto at = (*pending)->open.find(id);
    // With id "a" open under token 1, a second "a" gets token 2 and 1 goes into `replaced`. If
    // task 1 then fails, give_up("a", 1) finds the mark and returns false, so no cancel reaches
    // request 2.
    if (at != (*pending)->open.end()) {
        (*pending)->replaced.insert(at->second.token);
        replaced = std::move(at->second.sender);
        at->second = Entry{std::move(sender), token};
    } else {
        (*pending)->open.emplace(id, Entry{std::move(sender), token});
    }
    return Registered{std::move(receiver), token};
}

bool Bridge::give_up(std::string_view id, std::uint64_t token) {
    // Outlives the lock, as `replaced` does in open().
    std::optional<relay::TextSender> dropped;
    auto pending = pending_.lock();
    if (!pending) return true;
    // Finding the mark also uses it up, so a task that gives up needs no retire().
    if ((*pending)->replaced.erase(token) > 0) return false;
    auto at = (*pending)->open.find(id);
    // The id alone doesn't prove ownership; the token keeps a task from erasing another task's
    // entry.
    if (at != (*pending)->open.end() && at->second.token == token) {
        dropped = std::move(at->second.sender);
        (*pending)->open.erase(at);
    }
    return true;
}

// Without this, the mark of a replaced task that delivered everything would stay in the set.
void Bridge::retire(std::uint64_t token) {
    if (auto pending = pending_.lock()) (*pending)->replaced.erase(token);
}

void Bridge::stop() {
    // Set before the close, so a loop woken by the close already sees the stop.
    stop_.set();
    enabled_.close();
}

// A request leaves this count at end(), though its reply task may still be posting the last lines.
std::size_t Bridge::open_requests() {
    auto pending = pending_.lock();
    return pending ? (*pending)->open.size() : 0;
}

void start(const std::shared_ptr<Bridge>& bridge, std::shared_ptr<Host> host) {
    // Read out first, because `host` is moved into the loop's arguments.
    framework::Runtime* runtime = host->runtime;
    runtime->spawn(poll_loop(bridge, std::move(host), bridge->enabled()));
}

boost::asio::awaitable<void> poll_loop(std::weak_ptr<Bridge> weak, std::shared_ptr<Host> host,
                                       Watched<bool> enabled) {
    milliseconds delay = kFirstDelay;
    for (;;) {
        // Held for one pass only, so the loop doesn't keep the bridge alive for good. A pass
        // includes the wait for enabling and the held poll, so a dropped bridge is noticed between
        // passes.
        std::shared_ptr<Bridge> bridge = weak.lock();
        if (!bridge) co_return;
        const StopSignal stop = bridge->stopping();
        // Checked only before a poll: disabling the bridge doesn't cut off one already under way.
        if (!co_await until_enabled(enabled, stop)) co_return;
        const Polled polled = co_await poll_once(*bridge, host, bridge);
        switch (polled) {
        case Polled::Stopped:
            co_return;
        case Polled::Work:
            delay = kFirstDelay;
            break;
        case Polled::SignedOut:
            if (!co_await pause(*host, stop, kSignedOutPause)) co_return;
            break;
        case Polled::Failed:
            // Doubled before the pause, so failures in a row wait 2, 4, 8, 16 and then 30 seconds.
            delay = std::min<milliseconds>(delay * 2, kMostDelay);
            if (!co_await pause(*host, stop, delay)) co_return;
            break;
        }
    }
}

boost::asio::awaitable<void> reply_task(std::shared_ptr<Bridge> bridge, std::shared_ptr<Host> host,
                                        std::string id, Bridge::Registered channel) {
    const StopSignal stop = bridge->stopping();
    relay::TextReceiver& receiver = channel.receiver;
    bool announced = false;
    for (;;) {
        Post post{false, id, {}};
        // A closed channel must wake this wait too: after end() with nothing queued, the task
        // still posts `done` with no lines.
        auto raced = co_await race(receiver.wait(), stop.wait());
        if (raced.index() != 0 || stop.should_stop()) co_return;
        relay::TextReceiver::Taken taken = receiver.try_receive();
        if (taken.text) {
            post.lines.push_back(std::move(*taken.text));
            if (!co_await pause(*host, stop, kBatchWindow)) co_return;
            // Ends on a take without text, and that take says whether the channel closed. Two
            // lines and an end() within the window thus make one post with both lines and `done`
            // set.
            for (taken = receiver.try_receive(); taken.text; taken = receiver.try_receive())
                post.lines.push_back(std::move(*taken.text));
        }
        post.done = taken.closed;
        const Posted posted = co_await post_batch(*bridge, *host, json::to_text(post));
        if (posted == Posted::Stopped) co_return;
        // give_up() stands first in the condition so that the entry is removed even when a cancel
        // was already announced.
        if (posted == Posted::GaveUp) {
            // The batch is lost; the frontend hears of it unless a newer request took the id.
            if (bridge->give_up(id, channel.token) && !announced) emit_cancel(*host, id);
            co_return;
        }
        // The task goes on posting after a cancel until the channel closes; `announced` keeps
        // later answers from emitting the event again.
        if (posted == Posted::Cancelled && !announced) {
            announced = true;
            emit_cancel(*host, id);
        }
        if (post.done) {
            bridge->retire(channel.token);
            co_return;
        }
    }
}

}  // namespace velmoran::bridge
