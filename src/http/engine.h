// http/engine.h: transfers made by the threads of the loop that waits for them. libcurl's socket
// interface runs on the loop's own descriptors and timers, so the worker that starts a request sends it
// itself, and the one that the answer's socket wakes reads it and resumes the waiting task: no hand-over
// to the driver thread and back. One engine per loop and per connection pool (the pool of a driver):
// its transfers share their connections as the driver's own would. Internal to http.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http/driver.h"

namespace velmoran::http::detail {

class Engine : public std::enable_shared_from_this<Engine> {
public:
    // The engine of `pool`'s transfers on the loop behind `executor`, when that loop is one that runs
    // as long as its runtime (see framework::is_worker_loop); none otherwise, and then the driver
    // thread makes the transfer.
    static std::shared_ptr<Engine> on(const boost::asio::any_io_executor& executor,
                                      const std::shared_ptr<Driver>& pool);

    Engine(boost::asio::io_context& context, const std::shared_ptr<Driver>& pool);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Starts the transfer on the calling thread; ends it as Cancelled at once when the pool has halted.
    void add(std::shared_ptr<TransferState> state);
    void cancel(std::shared_ptr<TransferState> state);
    void consumer_moved(std::shared_ptr<TransferState> state);
    // Ends every transfer as Cancelled; their waiters are told before this returns.
    void halt();
    // The loop is going away: ends every transfer as Cancelled and lets go of the loop's objects.
    void close();
    // True once the pool's clients are gone and the engine holds no transfer.
    bool idle_and_orphaned();

private:
    struct Watch;

    // Runs `work` holding the engine, then settles what it started. From inside the engine (a
    // consumer's waker called while the engine writes a body) it is queued on the loop instead.
    template <class Work>
    void locked(Work work);
    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void* socket_data);
    static int on_timer(CURLM* multi, long timeout_ms, void* user);
    static curl_socket_t on_open(void* user, curlsocktype purpose, curl_sockaddr* address);
    static int on_close(void* user, curl_socket_t fd);
    void watch(curl_socket_t fd, int what);
    // libcurl closes `fd`: its descriptor leaves the loop first.
    void unwatch(curl_socket_t fd);
    void schedule(long timeout_ms);
    void set_timer(std::chrono::steady_clock::time_point at);
    void act(curl_socket_t fd, int events);
    // After libcurl ran: tells consumers and waiters, arms the waits libcurl asked for, and goes on at
    // once for a socket that is ready already (the loop only reports a socket that becomes ready).
    void settle();
    void deliver();
    void arm_waits();
    void rewatch(const std::shared_ptr<Watch>& watch);
    void arm_silence();
    void finish(const std::shared_ptr<TransferState>& state, std::optional<Failure> failure);
    bool accepting();

    boost::asio::io_context& context_;
    std::weak_ptr<Driver> pool_;
    std::shared_ptr<const ExtraCertificates> extra_ca_;

    std::mutex mutex_;
    CURLM* multi_ = nullptr;
    bool closed_ = false;
    std::vector<std::shared_ptr<TransferState>> active_;
    std::vector<CURL*> spare_;  // reset, for the next transfers
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::unordered_set<curl_socket_t> opened_;  // the connections' sockets, which libcurl closes through us
    std::optional<boost::asio::steady_timer> timer_;
    std::optional<std::chrono::steady_clock::time_point> timer_due_;  // libcurl's time-out
    std::optional<std::chrono::steady_clock::time_point> timer_set_;  // when the timer fires
    bool timeout_due_ = false;                                        // libcurl asked to be run again at once
    std::optional<boost::asio::steady_timer> silence_timer_;
    std::optional<std::chrono::steady_clock::time_point> silence_at_;  // when the silence timer fires
};

// Halts every engine there is now (see stop_all_transfers in client.h).
void halt_all_engines();

}  // namespace velmoran::http::detail
