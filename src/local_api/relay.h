// relay.h: how a routed request reaches the frontend and its answer comes back: the pending table's
// answer channels, the guard that tells the frontend when a request it knows of goes unanswered, and
// the relay itself.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/io_context.hpp>

#include "json/value.h"
#include "local_api/answer.h"
#include "local_api/gate.h"
#include "relay/wake.h"

namespace velmoran::local_api {

using velmoran::Wake;

// The stop notice that stopping the server sends into every waiting request's channel.
struct StopNotice {};
using RelayMessage = std::variant<std::string, StopNotice>;

// First in, first out, unbounded, many senders and one receiver. It counts as closed once every sender
// is gone; what was queued before that is still received first.
//
// The pending table keeps the queue alive past the app's async runtime, so the queue holds nothing of
// the runtime itself: the receiver owns the wake-up and lends it to the queue while it listens.
class AnswerQueue {
public:
    // `wake` must stay until receiver_gone().
    explicit AnswerQueue(Wake& wake) : wake_(&wake) {}

    struct Closed {};
    struct TimedOut {};
    using Taken = std::variant<RelayMessage, Closed, TimedOut>;

    // The next item; with a limit, TimedOut once it passes without one.
    boost::asio::awaitable<Taken> next(std::optional<std::chrono::milliseconds> limit);
    // False (the item dropped) once the receiver is gone.
    bool push(RelayMessage message);
    // The receiver stops listening: later items are dropped and the wake-up is no longer touched.
    void receiver_gone();

private:
    friend class LineSender;
    void add_sender();
    void drop_sender();
    std::optional<Taken> take_ready();

    std::mutex mutex_;
    std::deque<RelayMessage> items_;
    std::size_t senders_ = 0;
    Wake* wake_;  // null once the receiver is gone
};

// A sending end; the pending table holds one per request, and local_api_send a copy while it sends.
class LineSender {
public:
    explicit LineSender(std::shared_ptr<AnswerQueue> queue);
    ~LineSender();
    LineSender(const LineSender&) = delete;
    LineSender& operator=(const LineSender&) = delete;
    void send(RelayMessage message) { (void)queue_->push(std::move(message)); }

private:
    std::shared_ptr<AnswerQueue> queue_;
};

// Registers the request, announces it with "local-api-request", and answers with what the frontend's
// first line says.
// `body` is taken over; both must outlive the returned awaitable.
boost::asio::awaitable<Answer> relay(const ServerState& state, std::string_view kind, json::Value& body,
                                     bool messages);

}  // namespace velmoran::local_api
