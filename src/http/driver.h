// http/driver.h: the thread that runs the transfers of its clients on libcurl's multi interface (one
// for all the clients that trust only the system's certificates) when no engine of a runtime's workers
// runs them (see engine.h), and the shared state of one transfer between whoever makes it and whoever
// waits for it. A driver also stands for its clients' connection pool. Internal to http.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <openssl/x509.h>

#include "base/error.h"
#include "http/client.h"
#include "relay/byte_stream.h"

namespace velmoran::http::detail {

// Certificates trusted beside the system's, added to every TLS context the client makes.
class ExtraCertificates {
public:
    static Result<std::shared_ptr<const ExtraCertificates>> parse(std::string_view pem);
    ~ExtraCertificates();
    const std::vector<X509*>& certificates() const { return certificates_; }

private:
    ExtraCertificates() = default;
    std::vector<X509*> certificates_;
};

// Everything a transfer needs, checked and decided before it reaches the driver.
struct TransferSetup {
    std::string method;
    std::string url;  // absolute, without fragment
    std::vector<Header> headers;
    std::string body;
    std::vector<HostPin> pins;
    std::string user_agent;
    bool agent_headers_last = false;  // see ClientOptions
    std::string proxy;                // empty: straight to the server
    std::string no_proxy;             // hosts the proxy is not used for
    Millis connect{0};
    std::optional<Millis> read_silence;
    std::optional<Millis> total;
    // Collect the body in memory (fetch) instead of streaming it; more than max_body bytes fail.
    bool collect = false;
    std::size_t max_body = 0;
    std::size_t max_buffered = 0;
};

class Driver;
class Engine;

// One transfer. The driver thread writes the head, the body and the end; the other side waits for the
// head (and, when collecting, the end) through the when_* calls, which fire exactly once.
class TransferState : public std::enable_shared_from_this<TransferState> {
public:
    using Waiter = std::function<void(Outcome<void>)>;

    TransferState(TransferSetup setup, std::weak_ptr<Driver> driver);
    ~TransferState();
    TransferState(const TransferState&) = delete;
    TransferState& operator=(const TransferState&) = delete;

    // Calls `waiter` once the head arrived or the transfer failed before it; at once when it has.
    void when_head(Waiter waiter) { await_phase(head_phase_, std::move(waiter)); }
    // Calls `waiter` once the transfer ended (collecting transfers only).
    void when_done(Waiter waiter) { await_phase(done_phase_, std::move(waiter)); }
    // The outcome of the head (or, with `for_done`, of the end) when it has come already: a caller
    // that finds it here goes on at once instead of waiting for a wake-up of its own.
    std::optional<Outcome<void>> reached(bool for_done) const;

    // Ends the transfer as Cancelled; any thread, any number of times.
    void cancel();
    // A cancel from a waiter that gives up: ignored once the phase it waits for has completed, so a late
    // one never reaches a transfer already handed to its caller.
    void cancel_waiting(bool for_done);

    // Valid once when_head reported success; never changes after that.
    const Head& head() const { return head_; }
    ByteStream& body() { return stream_; }
    std::optional<Failure> failure() const;
    // The collected body, once when_done reported success.
    std::string take_collected() { return std::move(collected_); }
    bool finished() const { return finished_.load(); }
    // Before the transfer starts: it runs on `engine` instead of the driver thread.
    void run_on(std::weak_ptr<Engine> engine) { engine_ = std::move(engine); }

private:
    friend class Driver;
    friend class Engine;
    friend struct Callbacks;

    // A point the other side waits for: its outcome once reached, and the one waiter.
    struct Phase {
        std::optional<Outcome<void>> result;
        Waiter waiter;
    };
    void await_phase(Phase& phase, Waiter waiter);
    void deliver_phase(Phase& phase, Outcome<void> result);
    // The end of the transfer, with its failure or none; once.
    void complete(std::optional<Failure> failure);
    // The consumer drained a paused transfer or closed its body.
    void consumer_moved();
    // Tells the head's waiter that the head came (driver thread).
    void tell_head();
    // Wakes the consumer for the body bytes queued since it was last woken (driver thread).
    void announce_body();
    // Makes the easy handle of this transfer, or sets up `reused` (reset) as it; the failure when it
    // could not.
    std::optional<Failure> make_easy(const ExtraCertificates* extra_ca, CURL* reused = nullptr);
    // The failure a transfer ended with by libcurl's result, none for success.
    std::optional<Failure> end_failure(CURLcode code);
    // The time until the read silence limit runs out; none without a running limit, or once it ran out.
    std::optional<std::chrono::milliseconds> silence_left(std::chrono::steady_clock::time_point now) const;
    bool silence_ran_out(std::chrono::steady_clock::time_point now) const;
    Failure silence_failure() const;
    // Acts on a move of the consumer: resumes a paused transfer; false when the consumer closed the body
    // and the transfer must end as cancelled.
    bool take_consumer_move();

    TransferSetup setup_;
    std::weak_ptr<Driver> driver_;
    // Set when the transfer runs on the loop of the task that waits for it instead of the driver thread.
    std::weak_ptr<Engine> engine_;

    // Driver thread only.
    CURL* easy_ = nullptr;
    curl_slist* header_list_ = nullptr;
    curl_slist* connect_to_ = nullptr;
    std::vector<char> error_buffer_;
    bool head_seen_ = false;    // the final head has come
    bool head_untold_ = false;  // ... and its waiter has not been told yet
    bool paused_ = false;
    bool consumer_closed_ = false;
    bool body_too_large_ = false;
    std::size_t unannounced_bytes_ = 0;  // body bytes queued since the consumer was last woken
    std::chrono::steady_clock::time_point last_piece_;
    std::string collected_;
    Head head_;

    ByteStream stream_;
    std::atomic<bool> cancel_requested_ = false;
    std::atomic<bool> finished_ = false;

    mutable std::mutex mutex_;
    Phase head_phase_;
    Phase done_phase_;
    std::optional<Failure> failure_;
};

// Hands every transfer of `multi` that libcurl reports done, and that `active` still holds, to
// `finish(state, code)` with libcurl's result for it.
template <class Finish>
void finish_done(CURLM* multi, const std::vector<std::shared_ptr<TransferState>>& active, Finish&& finish) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        TransferState* raw = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
        auto at = std::find_if(active.begin(), active.end(), [raw](const auto& s) { return s.get() == raw; });
        if (at == active.end()) continue;
        std::shared_ptr<TransferState> state = *at;
        finish(state, message->data.result);
    }
}

class Driver : public std::enable_shared_from_this<Driver> {
public:
    // The owner must call stop() when it is done: the running thread holds a reference of its own.
    static Result<std::shared_ptr<Driver>> start(std::shared_ptr<const ExtraCertificates> extra_ca);
    // The one driver of every client that trusts only the system's certificates, started on first use
    // and never stopped by a client: a client costs no thread of its own, and its requests reuse the
    // connections (and the TLS sessions and looked-up names) of the clients before it. Once halted it
    // is replaced by a new one for the clients made after.
    static Result<std::shared_ptr<Driver>> shared();
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Hands a transfer to the driver thread; a stopped driver ends it as Cancelled at once.
    void add(std::shared_ptr<TransferState> state);
    // Ends every transfer as Cancelled and joins the thread.
    void stop();
    // Ends every transfer as Cancelled and waits until the thread has told their waiters (at once on
    // the driver thread itself); the thread is joined later, by stop(). Any thread, any number of times.
    void halt();
    // True once stop() or halt() began: the driver takes no more transfers.
    bool halted();
    const std::shared_ptr<const ExtraCertificates>& extra_ca() const { return extra_ca_; }

private:
    friend class TransferState;
    friend struct Callbacks;

    enum class Command { Add, Cancel, ConsumerMoved };
    struct Posted {
        Command command;
        std::shared_ptr<TransferState> state;
    };

    Driver() = default;
    bool post(Command command, std::shared_ptr<TransferState> state);
    void run();
    void handle(const Posted& posted);
    void begin(const std::shared_ptr<TransferState>& state);
    void finish(const std::shared_ptr<TransferState>& state, std::optional<Failure> failure);
    void collect_done();
    // Ends transfers whose read silence ran out; returns the wait until the next one might.
    std::optional<std::chrono::milliseconds> check_silence();

    CURLM* multi_ = nullptr;
    std::shared_ptr<const ExtraCertificates> extra_ca_;
    std::thread thread_;
    std::thread::id thread_id_;  // set before any transfer comes, never changed

    std::mutex mutex_;
    std::vector<Posted> posted_;
    bool stopping_ = false;
    bool drained_ = false;  // the thread ended every transfer and took no more
    std::condition_variable drained_changed_;

    std::vector<std::shared_ptr<TransferState>> active_;  // driver thread only
};

// The failure of a transfer the caller ended.
Failure cancelled_failure();

// Halts every driver there is now (see stop_all_transfers in client.h).
void halt_all_drivers();

}  // namespace velmoran::http::detail
