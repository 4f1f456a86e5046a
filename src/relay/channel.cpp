#include "relay/channel.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/once.h"
#include "relay/buffer.h"

namespace velmoran::relay {

namespace asio = boost::asio;

namespace {

// A wake-up that is never lost: one raised while nobody waits completes the next wait at once. The
// stream's producer and the stop signal raise it from their own threads; the relay alone waits on it.
class Wakeup {
public:
    void raise() {
        std::function<void()> resume;
        {
            std::lock_guard lock(mutex_);
            if (resume_)
                resume = std::exchange(resume_, nullptr);
            else
                pending_ = true;
        }
        if (resume) resume();
    }

    asio::awaitable<void> wait() {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) {
                std::function<void()> resume = PostOnce<decltype(handler)>(std::move(handler));
                {
                    std::lock_guard lock(mutex_);
                    if (!pending_) {
                        resume_ = std::move(resume);
                        return;
                    }
                    pending_ = false;
                }
                resume();
            },
            asio::use_awaitable);
    }

private:
    std::mutex mutex_;
    bool pending_ = false;
    std::function<void()> resume_;
};

// While an answer streams fast its next chunk is mostly on its way already. Looking for it this long
// before sleeping spares the producer a wake-up per chunk and the loop its wait for a worker, which
// cost more than the chunk's own work where the processors are idle. The loop looks only while the
// chunks come close together: after a sleep longer than kLookAfterWaits (a model writing tokens, a
// few a second) it sleeps at once, until a sleep is that short again; the bound leaves room for the
// wake-up itself, which on an idle machine can take longer than the look. Between looks the
// processor is given away, in case the producer waits for it.
constexpr auto kLookBeforeSleep = std::chrono::microseconds(100);
constexpr auto kLookAfterWaits = std::chrono::microseconds(500);

std::optional<ByteStreamItem> look_briefly(ByteStream& stream, const StopSignal& stop, std::string& spent) {
    const auto until = std::chrono::steady_clock::now() + kLookBeforeSleep;
    do {
        std::this_thread::yield();
        if (stop.should_stop()) return std::nullopt;
        if (!stream.looks_ready()) continue;
        if (auto item = stream.try_pop(std::move(spent))) return item;
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

void send_text(const framework::Channel& channel, const std::string& text, bool valid_utf8) {
    if (text.empty()) return;
    if (valid_utf8)
        (void)channel.send_checked_json(json_string(text));
    else
        (void)channel.send_json(json_string(text));
}

}  // namespace

asio::awaitable<Result<void>> decode_to_channel(ByteStream& stream, StopSignal stop,
                                                const framework::Channel& channel, ChunkDecoder decoder) {
    auto wakeup = std::make_shared<Wakeup>();
    stream.set_waker([wakeup] { wakeup->raise(); });
    auto subscription = stop.on_stop([wakeup] { wakeup->raise(); });
    // Whatever ends the loop, the producer must not go on filling a queue nobody reads.
    struct CloseOnReturn {
        ByteStream& stream;
        ~CloseOnReturn() { stream.close(); }
    } close_on_return{stream};

    // The buffer of the chunk before, mostly the chunk's own, which the relay buffer passed on as the
    // text: handed back with the next take.
    std::string spent;
    bool look = true;  // the last sleep for a chunk was short
    for (;;) {
        // A stop ready together with a chunk wins, so at most the chunk taken before it is forwarded.
        if (stop.should_stop()) co_return Result<void>{};
        auto item = stream.try_pop(std::move(spent));
        if (!item && look) item = look_briefly(stream, stop, spent);
        if (!item) {
            const auto began = std::chrono::steady_clock::now();
            co_await wakeup->wait();
            look = std::chrono::steady_clock::now() - began < kLookAfterWaits;
            continue;
        }
        if (auto* chunk = std::get_if<ByteChunk>(&*item)) {
            auto text = decoder.push(std::move(chunk->bytes));
            if (!text) co_return fail(std::move(text.error()));
            send_text(channel, *text, decoder.valid_utf8);
            spent = std::move(*text);
        } else if (std::holds_alternative<StreamError>(*item)) {
            co_return fail(decoder.cut_off());
        } else {
            send_text(channel, decoder.finish(), decoder.valid_utf8);
            co_return Result<void>{};
        }
    }
}

asio::awaitable<Result<void>> stream_to_channel(ByteStream& stream, StopSignal stop,
                                                const framework::Channel& channel, std::string cut_off_text) {
    auto buffer = std::make_shared<RelayBuffer>();
    ChunkDecoder decoder{
        [buffer](std::string&& bytes) -> Result<std::string> { return buffer->push(std::move(bytes)); },
        [buffer] { return buffer->flush(); }, [text = std::move(cut_off_text)] { return text; },
        /*valid_utf8=*/true};
    co_return co_await decode_to_channel(stream, std::move(stop), channel, std::move(decoder));
}

}  // namespace velmoran::relay
