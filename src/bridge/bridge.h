// bridge.h: the phone bridge. Requests from the user's paired phone wait at the account website's relay;
// the bridge polls for them with this computer's device token, hands each to the frontend as a
// "bridge-request" event, and carries the frontend's answer back to the relay line by line. It never
// looks inside a request or an answer line. Nothing is sent until the frontend enables it.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "account/account.h"
#include "base/guarded.h"
#include "base/watched.h"
#include "framework/runtime.h"
#include "json/record.h"
#include "json/value.h"
#include "relay/cancel_registry.h"
#include "relay/text_channel.h"

namespace velmoran::bridge {

inline constexpr std::string_view kPollPath = "api/relay/next";
inline constexpr std::string_view kReplyPath = "api/relay/reply";
inline constexpr std::string_view kRequestEvent = "bridge-request";
inline constexpr std::string_view kCancelEvent = "bridge-cancel";

// The relay may hold a poll open until it has work; a poll that ends without an answer is a failure.
inline constexpr auto kPollLimit = std::chrono::seconds(40);
inline constexpr auto kReplyLimit = std::chrono::seconds(120);
// Failed polls back off from here, doubling, up to the most.
inline constexpr auto kFirstDelay = std::chrono::seconds(1);
inline constexpr auto kMostDelay = std::chrono::seconds(30);
// Signed out: look again this often, leaving the back-off alone.
inline constexpr auto kSignedOutPause = std::chrono::seconds(15);
// Lines that arrive this soon after the first of a batch go in the same post.
inline constexpr auto kBatchWindow = std::chrono::milliseconds(100);
inline constexpr int kReplyTries = 4;

// The time limits of the two relay calls (tests shorten them).
struct Limits {
    std::chrono::milliseconds poll = kPollLimit;
    std::chrono::milliseconds reply = kReplyLimit;
};

// What the bridge needs of the application.
struct Host {
    framework::Runtime* runtime = nullptr;  // its workers run the tasks; its clock times every pause
    // The account website, looked up for every call.
    std::function<account::Website()> website;
    // Emits an event to every window; failures are ignored.
    std::function<void(std::string_view event, const json::Value& payload)> emit;
    Limits limits;
};

// The answer-line batch posted to the relay.
struct Post {
    bool done = false;
    std::string id;
    std::vector<std::string> lines;
};

class Bridge {
public:
    Bridge() = default;
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Every write wakes the poll loop, also one that keeps the value.
    void enable(bool on) { enabled_.set(on); }
    Watched<bool> enabled() const { return enabled_; }

    // The frontend's answer lines. Unknown ids (never relayed, ended, given up) do nothing.
    void send(std::string_view id, std::string line);
    // Closes the request's channel, so its next post carries `done`.
    void end(std::string_view id);

    // A relayed request's channel: the sender goes into the pending table under `id`, replacing (and so
    // closing) an older one of the same id. With the table unusable the receiver comes back closed.
    struct Registered {
        relay::TextReceiver receiver;
        std::uint64_t token = 0;
    };
    Registered open(const std::string& id);
    // A reply task that could not deliver: removes its own entry, and says whether the frontend should
    // hear "bridge-cancel". A task whose id a newer request took removes nothing and stays silent: the
    // cancel would reach the newer request.
    bool give_up(std::string_view id, std::uint64_t token);
    // A reply task that ended; its token is forgotten.
    void retire(std::uint64_t token);

    // At exit: the poll loop ends, a held poll at once, and so does every reply task.
    void stop();
    StopSignal stopping() const { return stop_.receiver(); }

    std::size_t open_requests();

private:
    struct Entry {
        relay::TextSender sender;
        std::uint64_t token = 0;
    };
    struct Pending {
        std::map<std::string, Entry, std::less<>> open;
        std::set<std::uint64_t> replaced;  // reply tasks whose id a newer request took
        std::uint64_t next_token = 1;
    };

    Watched<bool> enabled_{false};
    Guarded<Pending> pending_;
    velmoran::detail::StopSender stop_{false};
};

// Spawns the poll loop on the runtime; called once at start-up.
void start(const std::shared_ptr<Bridge>& bridge, std::shared_ptr<Host> host);

// Polls the relay whenever the bridge is enabled, until the bridge stops or is gone.
boost::asio::awaitable<void> poll_loop(std::weak_ptr<Bridge> bridge, std::shared_ptr<Host> host,
                                       Watched<bool> enabled);

// Relays one request's answer lines, batch by batch, until a post with `done` is delivered or it gives up.
boost::asio::awaitable<void> reply_task(std::shared_ptr<Bridge> bridge, std::shared_ptr<Host> host,
                                        std::string id, Bridge::Registered channel);

}  // namespace velmoran::bridge

template <>
struct velmoran::json::Describe<velmoran::bridge::Post> {
    using T = velmoran::bridge::Post;
    static constexpr auto record = json::record<T>("Post", json::field("done", &T::done),
                                                   json::field("id", &T::id), json::field("lines", &T::lines));
};
