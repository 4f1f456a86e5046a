#include "http/engine.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <utility>

#include "framework/runtime.h"
#include "http/live_list.h"

namespace velmoran::http::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Rounds of libcurl for sockets found ready at once, before the engine lets the loop's other work run
// and goes on in a handler of its own (a fast peer would otherwise keep one handler going for long).
constexpr int kSettlePasses = 16;

// Easy handles kept for the next transfers once theirs ended.
constexpr std::size_t kSpareHandles = 8;

// The engine a thread is inside of, if any: a call back into it from there is queued, not run.
thread_local Engine* t_inside = nullptr;

using LiveEngines = LiveList<Engine>;

LiveEngines& live_engines() {
    static LiveEngines* engines = new LiveEngines();  // never destroyed, like the drivers' list
    return *engines;
}

// The engines of one loop, one per connection pool; they end with the loop.
class EngineService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit EngineService(asio::execution_context& context) : service(context) {
        // The loop's timer and descriptor services are made first, so that they are shut down after
        // this one, which lets go of its timers and descriptors then.
        auto& loop = static_cast<asio::io_context&>(context);
        asio::steady_timer timer(loop);
        asio::posix::stream_descriptor descriptor(loop);
    }

    std::shared_ptr<Engine> engine_for(asio::io_context& loop, const std::shared_ptr<Driver>& pool) {
        std::vector<std::shared_ptr<Engine>> gone;
        std::shared_ptr<Engine> found;
        {
            std::lock_guard lock(mutex_);
            for (auto at = engines_.begin(); at != engines_.end();) {
                if (at->pool.lock() == pool) {
                    found = at->engine;
                    ++at;
                } else if (at->engine->idle_and_orphaned()) {
                    gone.push_back(std::move(at->engine));
                    at = engines_.erase(at);
                } else {
                    ++at;
                }
            }
            if (!found) {
                found = std::make_shared<Engine>(loop, pool);
                engines_.push_back({pool, found});
                live_engines().add(found);
            }
        }
        for (const auto& engine : gone)
            engine->close();
        return found;
    }

private:
    void shutdown() override {
        std::vector<Entry> engines;
        {
            std::lock_guard lock(mutex_);
            engines.swap(engines_);
        }
        for (const auto& entry : engines)
            entry.engine->close();
    }

    struct Entry {
        std::weak_ptr<Driver> pool;
        std::shared_ptr<Engine> engine;
    };
    std::mutex mutex_;
    std::vector<Entry> engines_;
};

asio::execution_context::id EngineService::id;

}  // namespace

void halt_all_engines() {
    for (const auto& engine : live_engines().now())
        engine->halt();
}

// A socket libcurl asked to hear about, on a descriptor of the loop that does not own it: libcurl
// closes it, after it said it no longer wants it.
struct Engine::Watch {
    Watch(asio::io_context& loop, curl_socket_t socket) : descriptor(loop), fd(socket) {}

    void forget() {
        removed = true;
        boost::system::error_code ignored;
        descriptor.cancel(ignored);
        (void)descriptor.release();
    }

    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int wanted = 0;  // CURL_POLL_*
    bool reading = false;
    bool writing = false;
    bool removed = false;
};

std::shared_ptr<Engine> Engine::on(const asio::any_io_executor& executor,
                                   const std::shared_ptr<Driver>& pool) {
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    if (!framework::is_worker_loop(context)) return nullptr;
    // A runtime's workers' loop is an io_context.
    auto& loop = static_cast<asio::io_context&>(context);
    return asio::use_service<EngineService>(loop).engine_for(loop, pool);
}

Engine::Engine(asio::io_context& context, const std::shared_ptr<Driver>& pool)
    : context_(context), pool_(pool), extra_ca_(pool->extra_ca()) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    timer_.emplace(context_);
    silence_timer_.emplace(context_);
}

Engine::~Engine() {
    close();
}

template <class Work>
void Engine::locked(Work work) {
    if (t_inside == this) {
        asio::post(context_, [self = shared_from_this(), work = std::move(work)]() mutable {
            self->locked(std::move(work));
        });
        return;
    }
    std::lock_guard lock(mutex_);
    Engine* outer = std::exchange(t_inside, this);
    work();
    if (!closed_) settle();
    t_inside = outer;
}

bool Engine::accepting() {
    if (closed_ || !multi_) return false;
    auto pool = pool_.lock();
    return pool && !pool->halted();
}

void Engine::add(std::shared_ptr<TransferState> state) {
    locked([this, state = std::move(state)] {
        if (!accepting() || state->cancel_requested_.load()) {
            state->complete(cancelled_failure());
            return;
        }
        CURL* reused = nullptr;
        if (!spare_.empty()) {
            reused = spare_.back();
            spare_.pop_back();
        }
        if (auto failure = state->make_easy(extra_ca_.get(), reused)) {
            state->complete(std::move(*failure));
            return;
        }
        // The connections' sockets are opened and closed through the engine, so that a socket kept on
        // the loop between requests leaves it before it is closed: a descriptor left registered would
        // make the next socket of the same number deaf.
        curl_easy_setopt(state->easy_, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open);
        curl_easy_setopt(state->easy_, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(state->easy_, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close);
        curl_easy_setopt(state->easy_, CURLOPT_CLOSESOCKETDATA, this);
        if (curl_multi_add_handle(multi_, state->easy_) != CURLM_OK) {
            Failure failure;
            failure.detail = "could not start the transfer";
            finish(state, failure);
            return;
        }
        active_.push_back(state);
    });
}

void Engine::cancel(std::shared_ptr<TransferState> state) {
    locked([this, state = std::move(state)] {
        if (std::find(active_.begin(), active_.end(), state) != active_.end())
            finish(state, cancelled_failure());
        // One not added yet finds its cancel on arrival; one not here any more has ended.
    });
}

void Engine::consumer_moved(std::shared_ptr<TransferState> state) {
    locked([this, state = std::move(state)] {
        if (std::find(active_.begin(), active_.end(), state) == active_.end()) return;
        if (!state->take_consumer_move()) finish(state, cancelled_failure());
    });
}

void Engine::halt() {
    locked([this] {
        for (auto state : std::vector(active_))
            finish(state, cancelled_failure());
    });
}

bool Engine::idle_and_orphaned() {
    std::lock_guard lock(mutex_);
    return active_.empty() && pool_.expired();
}

void Engine::close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    Engine* outer = std::exchange(t_inside, this);
    for (auto state : std::vector(active_))
        finish(state, cancelled_failure());
    closed_ = true;
    for (auto& [fd, watch] : watches_)
        watch->forget();
    watches_.clear();
    timer_.reset();
    silence_timer_.reset();
    for (CURL* easy : spare_)
        curl_easy_cleanup(easy);
    spare_.clear();
    if (multi_) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    t_inside = outer;
}

void Engine::finish(const std::shared_ptr<TransferState>& state, std::optional<Failure> failure) {
    if (state->easy_) {
        if (multi_) curl_multi_remove_handle(multi_, state->easy_);
        // A handle made anew costs its allocations, its receive buffer's among them, every time.
        if (multi_ && spare_.size() < kSpareHandles) {
            curl_easy_reset(state->easy_);
            spare_.push_back(state->easy_);
        } else {
            curl_easy_cleanup(state->easy_);
        }
        state->easy_ = nullptr;
    }
    std::erase(active_, state);
    state->complete(std::move(failure));
}

int Engine::on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    static_cast<Engine*>(user)->watch(fd, what);
    return 0;
}

curl_socket_t Engine::on_open(void* user, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) static_cast<Engine*>(user)->opened_.insert(fd);
    return fd;
}

int Engine::on_close(void* user, curl_socket_t fd) {
    auto* engine = static_cast<Engine*>(user);
    engine->opened_.erase(fd);
    engine->unwatch(fd);
    return ::close(fd);
}

int Engine::on_timer(CURLM*, long timeout_ms, void* user) {
    static_cast<Engine*>(user)->schedule(timeout_ms);
    return 0;
}

void Engine::unwatch(curl_socket_t fd) {
    auto at = watches_.find(fd);
    if (at == watches_.end()) return;
    at->second->forget();
    watches_.erase(at);
}

void Engine::watch(curl_socket_t fd, int what) {
    if (closed_) return;
    auto at = watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
        // The connection goes back to the pool. Its descriptor stays with the loop, a wait already
        // armed included, until libcurl closes the socket: the next request on it then costs the loop
        // no registering again, and the wait hears its answer.
        // Only a connection's socket: libcurl closes others (its name resolver's) without a word.
        if (at == watches_.end()) return;
        if (opened_.contains(fd))
            at->second->wanted = 0;
        else
            unwatch(fd);
        return;
    }
    if (at == watches_.end()) {
        auto watch = std::make_shared<Watch>(context_, fd);
        boost::system::error_code error;
        watch->descriptor.assign(fd, error);
        // Not watched, the transfer ends by its time limits; the loop refuses only a descriptor it
        // cannot poll, which libcurl never hands out.
        if (error) return;
        at = watches_.emplace(fd, std::move(watch)).first;
    }
    at->second->wanted = what;
}

void Engine::schedule(long timeout_ms) {
    if (closed_) return;
    if (timeout_ms < 0) {
        // A timer still set fires once for nothing.
        timer_due_.reset();
        return;
    }
    if (timeout_ms == 0) {
        timer_due_.reset();
        timeout_due_ = true;
        return;
    }
    const auto due = Clock::now() + std::chrono::milliseconds(timeout_ms);
    timer_due_ = due;
    // A timer set for sooner fires early and sets itself again for what is left: libcurl moves its
    // time-out at nearly every step of a transfer, and setting the loop's timer each time costs a call
    // into the kernel.
    if (timer_set_ && *timer_set_ <= due) return;
    set_timer(due);
}

void Engine::set_timer(Clock::time_point at) {
    timer_set_ = at;
    timer_->expires_at(at);
    timer_->async_wait([self = shared_from_this()](boost::system::error_code error) {
        if (error) return;  // set anew, or the engine closed
        self->locked([engine = self.get()] {
            engine->timer_set_.reset();
            if (!engine->timer_due_) return;
            if (*engine->timer_due_ > Clock::now()) {
                engine->set_timer(*engine->timer_due_);
                return;
            }
            engine->timer_due_.reset();
            engine->act(CURL_SOCKET_TIMEOUT, 0);
        });
    });
}

void Engine::act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
}

void Engine::deliver() {
    // Every piece read in this round reaches its consumer before the engine waits again.
    for (const auto& state : active_)
        if (state->unannounced_bytes_) state->announce_body();
    finish_done(multi_, active_, [this](const std::shared_ptr<TransferState>& state, CURLcode code) {
        finish(state, state->end_failure(code));
    });
    for (const auto& state : active_)
        if (state->head_untold_) state->tell_head();
}

void Engine::settle() {
    std::vector<pollfd> polls;
    std::vector<curl_socket_t> acted;    // the sockets acted on in the pass before, which may hold more
    std::vector<curl_socket_t> written;  // the sockets told writable once in this round already
    bool settled = false;
    for (int pass = 0; pass < kSettlePasses && !settled; ++pass) {
        const bool timed = timeout_due_;
        if (timed) {
            timeout_due_ = false;
            act(CURL_SOCKET_TIMEOUT, 0);
        }
        deliver();
        if (timeout_due_) continue;
        // A socket that is ready already is acted on here, on this thread: the loop would report it
        // only through its own wake-up. Writable is looked at this way first of all: a socket is nearly
        // always writable, and libcurl asks for it after each request it sends.
        polls.clear();
        for (const auto& [fd, watch] : watches_) {
            short look = 0;
            const bool again = timed || std::find(acted.begin(), acted.end(), fd) != acted.end();
            if ((watch->wanted & CURL_POLL_IN) && (!watch->reading || again)) look |= POLLIN;
            if ((watch->wanted & CURL_POLL_OUT) && !watch->writing &&
                std::find(written.begin(), written.end(), fd) == written.end())
                look |= POLLOUT;
            if (look) polls.push_back({fd, look, 0});
        }
        acted.clear();
        if (!polls.empty() && ::poll(polls.data(), polls.size(), 0) > 0) {
            for (const pollfd& entry : polls) {
                if (!entry.revents) continue;
                int events = 0;
                if (entry.revents & (POLLIN | POLLHUP)) events |= CURL_CSELECT_IN;
                if (entry.revents & POLLOUT) {
                    events |= CURL_CSELECT_OUT;
                    written.push_back(entry.fd);
                }
                if (entry.revents & (POLLERR | POLLNVAL)) events |= CURL_CSELECT_ERR;
                act(entry.fd, events);
                acted.push_back(entry.fd);
            }
        }
        settled = acted.empty() && !timeout_due_;
    }
    if (!settled) {
        deliver();
        asio::post(context_, [self = shared_from_this()] { self->locked([] {}); });
    }
    arm_waits();
    arm_silence();
}

void Engine::arm_waits() {
    for (const auto& entry : watches_) {
        const std::shared_ptr<Watch>& watch = entry.second;
        if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
            watch->reading = true;
            watch->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_read,
                [self = shared_from_this(), watch](boost::system::error_code error) {
                    self->locked([engine = self.get(), watch, error] {
                        watch->reading = false;
                        if (watch->removed || error == asio::error::operation_aborted) return;
                        engine->act(watch->fd, error ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
                    });
                });
        }
        if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
            watch->writing = true;
            watch->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_write,
                [self = shared_from_this(), watch](boost::system::error_code error) {
                    self->locked([engine = self.get(), watch, error] {
                        watch->writing = false;
                        if (watch->removed || error == asio::error::operation_aborted) return;
                        engine->act(watch->fd, error ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
                        engine->rewatch(watch);
                    });
                });
        }
    }
}

void Engine::rewatch(const std::shared_ptr<Watch>& watch) {
    // The loop keeps a descriptor registered for writable from its first wait for it on, and from then
    // on every wait armed on it reports writable as well, a wake-up each time. A socket that had to
    // wait to become writable (its connect, mostly) starts over on a descriptor of its own.
    auto at = watches_.find(watch->fd);
    if (watch->removed || at == watches_.end() || at->second != watch) return;
    auto fresh = std::make_shared<Watch>(context_, watch->fd);
    fresh->wanted = watch->wanted;
    watch->forget();
    boost::system::error_code error;
    fresh->descriptor.assign(fresh->fd, error);
    if (error) {
        watches_.erase(at);
        return;
    }
    at->second = std::move(fresh);
}

void Engine::arm_silence() {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (const auto& state : active_) {
        std::optional<Clock::time_point> at;
        if (auto wait = state->silence_left(now))
            at = now + *wait;
        else if (state->silence_ran_out(now))
            at = now;
        if (at && (!next || *at < *next)) next = at;
    }
    // Limits only move later as pieces come, so a timer set for sooner fires early at worst, and then
    // sets itself again for what is left; only a sooner limit (a new transfer's) sets it anew.
    if (!next || (silence_at_ && *silence_at_ <= *next)) return;
    silence_at_ = next;
    silence_timer_->expires_at(*next);
    silence_timer_->async_wait([self = shared_from_this()](boost::system::error_code error) {
        if (error) return;
        self->locked([engine = self.get()] {
            engine->silence_at_.reset();
            const auto now = Clock::now();
            std::vector<std::shared_ptr<TransferState>> expired;
            for (const auto& state : engine->active_)
                if (state->silence_ran_out(now)) expired.push_back(state);
            for (const auto& state : expired)
                engine->finish(state, state->silence_failure());
        });
    });
}

}  // namespace velmoran::http::detail
