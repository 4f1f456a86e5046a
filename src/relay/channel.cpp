#include "relay/channel.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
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

void send_text(const framework::Channel& channel, const std::string& text) {
    if (text.empty()) return;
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

    for (;;) {
        // A stop ready together with a chunk wins, so at most the chunk taken before it is forwarded.
        if (stop.should_stop()) co_return Result<void>{};
        auto item = stream.try_pop();
        if (!item) {
            co_await wakeup->wait();
            continue;
        }
        if (auto* chunk = std::get_if<ByteChunk>(&*item)) {
            auto text = decoder.push(std::move(chunk->bytes));
            if (!text) co_return fail(std::move(text.error()));
            send_text(channel, *text);
            // Mostly the chunk's own buffer, which the relay buffer passed on as the text.
            stream.recycle(std::move(*text));
        } else if (std::holds_alternative<StreamError>(*item)) {
            co_return fail(decoder.cut_off());
        } else {
            send_text(channel, decoder.finish());
            co_return Result<void>{};
        }
    }
}

asio::awaitable<Result<void>> stream_to_channel(ByteStream& stream, StopSignal stop,
                                                const framework::Channel& channel, std::string cut_off_text) {
    auto buffer = std::make_shared<RelayBuffer>();
    ChunkDecoder decoder{
        [buffer](std::string&& bytes) -> Result<std::string> { return buffer->push(std::move(bytes)); },
        [buffer] { return buffer->flush(); }, [text = std::move(cut_off_text)] { return text; }};
    co_return co_await decode_to_channel(stream, std::move(stop), channel, std::move(decoder));
}

}  // namespace velmoran::relay
