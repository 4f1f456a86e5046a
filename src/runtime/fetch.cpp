#include "runtime/fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "http/body_file.h"
#include "relay/cancel_registry.h"
#include "web/failure_text.h"

namespace velmoran::runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr int kMaxRedirects = 10;

// Reads the body piece by piece into the file and the digest, announcing progress as it goes. Runs on a
// blocking thread, so a slow disk holds up only this reader.
Result<std::string> stream_to_file(Fetch& fetch, http::Transfer& transfer, int fd) {
    sha256::Hasher digest;
    bool stalled = false;
    http::BodyToFile how;
    how.wait = fetch.runtime.options().limits.chunk;
    how.idle = [&] {
        stalled = true;
        return http::BodyStep::Stop;
    };
    FetchCounters& counters = fetch.counters;
    how.written = [&](std::string_view piece) {
        digest.update(piece);
        counters.received += piece.size();
        const auto now = fetch.threads.clock().steady_now();
        if (now - counters.last_event >= kProgressInterval) {
            counters.last_event = now;
            fetch.downloading();
        }
    };
    const auto end = TRY(http::body_to_file(transfer, fd, how));
    if (end == http::BodyEnd::Complete) return digest.hex_digest();
    if (stalled) {
        transfer.cancel();
        return fail(std::string(fetch.texts.stalled));
    }
    auto failure = transfer.failure();
    if (failure && failure->timed_out) return fail(std::string(fetch.texts.stalled));
    return fail(web::body_error_text(fetch.texts.body_subject, transfer));
}

// A time-out before the head, ours or the client's own, means the mirror never started to answer.
std::string open_failure_text(const FetchTexts& texts, const http::Failure& failure, bool head_limit_passed) {
    if (head_limit_passed || (failure.timed_out && !failure.connect_failure && !failure.after_head))
        return std::string(texts.head_timed_out);
    return web::network_error_text(texts.open_subject, failure);
}

// Raises the request's stop signal once the head limit has passed.
struct HeadWatch {
    detail::StopSender sender{false};
    std::atomic<bool> passed{false};
};

}  // namespace

asio::awaitable<Result<std::string>> fetch_archive(Fetch& fetch, std::string url, std::string name,
                                                   fs::path file) {
    const Options& options = fetch.runtime.options();
    http::Request request;
    request.url = std::move(url);
    request.pins = options.pins;

    auto watch = std::make_shared<HeadWatch>();
    asio::steady_timer timer(co_await asio::this_coro::executor, options.limits.head);
    timer.async_wait([watch](const boost::system::error_code& ec) {
        if (ec) return;
        watch->passed = true;
        watch->sender.set();
    });
    // Everything passed into a co_await is a named value: g++ 12 destroys non-trivial temporaries of a
    // co_await expression twice. For the same reason the blocking job below captures by reference only.
    http::RedirectPolicy policy{kMaxRedirects, {}};
    std::optional<StopSignal> stop = watch->sender.receiver();
    auto opened = co_await fetch.runtime.http().open(std::move(request), std::move(policy), std::move(stop));
    timer.cancel();
    if (!opened) co_return fail(open_failure_text(fetch.texts, opened.error(), watch->passed));
    std::shared_ptr<http::Transfer> transfer = std::move(*opened);

    const http::Head& head = transfer->head();
    if (!head.success())
        co_return fail(fmt::format(fmt::runtime(fetch.texts.http_status), head.status, name));
    const auto length = http::content_length(head);
    FetchCounters& counters = fetch.counters;
    if (counters.total && length)
        *counters.total += *length;
    else
        counters.total.reset();

    UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) co_return fail(os_error_text(errno));
    auto stream = [&] { return stream_to_file(fetch, *transfer, out.get()); };
    auto digest = co_await fetch.threads.blocking(stream);
    transfer.reset();
    if (!digest) co_return fail(std::move(digest.error()));
    if (::close(out.release()) != 0) co_return fail(os_error_text(errno));
    co_return std::move(*digest);
}

}  // namespace velmoran::runtime
