/*
 * Checks a repository and file path, builds the address from them and fetches only the beginning
 * of that file into memory. The request is opened on the coroutine, then the body is drained on a
 * blocking thread until the size limit or the end of the stream. Each failure on the way ends the
 * fetch with a sentence, and bytes already received are dropped.
 */
#include "runtime/gguf_header.h"

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "http/client.h"
#include "web/failure_text.h"

namespace velmoran::models {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxSegmentBytes = 128;
constexpr std::size_t kMaxPathSegments = 3;
constexpr int kMaxRedirects = 10;
constexpr std::string_view kReachSubject = "Couldn't reach Hugging Face";
constexpr std::string_view kBodySubject = "The download stopped";

bool segment_ok(std::string_view segment) {
    // Refusing a leading dot also rules out "." and "..", so no segment can step to another
    // directory.
    if (segment.empty() || segment.size() > kMaxSegmentBytes || segment.front() == '.') return false;
    for (char c : segment) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The segments of `text` between "/", or none when one breaks the rule or there are more than `most`.
std::optional<std::size_t> count_segments(std::string_view text, std::size_t most) {
    std::size_t count = 0;
    for (;;) {
        // Without a further slash this is npos, and substr(0, npos) takes the whole rest as the
        // last segment.
        const auto slash = text.find('/');
        // An empty segment fails too, so "a//b", "/a" and "a/" give none. With `most` 2, "a/b"
        // counts 2, while "a/b/c" stops at its third segment.
        if (!segment_ok(text.substr(0, slash)) || ++count > most) return std::nullopt;
        if (slash == text.npos) return count;
        text.remove_prefix(slash + 1);
    }
}

}  // namespace

std::optional<std::string> hf_file_url(std::string_view repo, std::string_view path, std::string_view host) {
    if (count_segments(repo, 2) != 2) return std::nullopt;
    // A bare ".gguf" has the right ending but is refused by the segment rule for its leading dot.
    if (path.size() < 5 || !path.ends_with(".gguf") || !count_segments(path, kMaxPathSegments))
        return std::nullopt;
    // The characters a segment may hold need no percent-encoding, so both parts go in as they are.
    // `host` isn't checked here; it comes from the caller.
    return fmt::format("https://{}/{}/resolve/main/{}", host, repo, path);
}

asio::awaitable<Result<std::string>> fetch_gguf_header(const runtime::Options& options,
                                                       framework::Runtime& threads, std::string repo,
                                                       std::string path) {
    auto url = hf_file_url(repo, path, options.hf_host);
    if (!url) co_return fail("invalid model file");
    // This fetch has a client of its own because its connect and total limits come from
    // `header_limits`.
    http::ClientOptions client_options;
    client_options.connect = options.header_limits.connect;
    client_options.read_silence = std::nullopt;
    client_options.total = options.header_limits.total;
    client_options.extra_ca_pem = options.extra_ca_pem;
    auto client = http::Client::create(std::move(client_options));
    if (!client) co_return fail(std::move(client.error().message));

    http::Request request;
    request.url = std::move(*url);
    request.pins = options.pins;
    // Both ends of a byte range are inclusive, hence the minus one: 0-2097151 asks for exactly
    // 2097152 bytes.
    request.headers.push_back({"Range", fmt::format("bytes=0-{}", kGgufHeaderBytes - 1)});
    http::RedirectPolicy policy{kMaxRedirects, {}};
    auto opened = co_await (*client)->open(std::move(request), std::move(policy));
    if (!opened) co_return fail(web::network_error_text(kReachSubject, opened.error()));
    std::shared_ptr<http::Transfer> transfer = std::move(*opened);
    // The body of a refusal is never read: dropping the transfer ends it.
    if (!transfer->head().success()) co_return fail("Hugging Face answered HTTP {}", transfer->head().status);

    std::string bytes;
    bytes.reserve(kGgufHeaderBytes);
    ByteStream& body = transfer->body();
    // Captures by reference, so `bytes`, `body` and `transfer` must stay in the coroutine's frame
    // until the blocking call returns. `body` belongs to the transfer, which therefore can't be
    // dropped earlier.
    auto read = [&]() -> Result<void> {
        for (;;) {
            ByteStreamItem item = body.pop();
            if (auto* chunk = std::get_if<ByteChunk>(&item)) {
                // Never zero, because the loop returns once the limit is reached.
                const std::size_t room = kGgufHeaderBytes - bytes.size();
                // Cuts the last chunk to fit: with 2097000 bytes held, a chunk of 16384 adds only
                // 152. Without the cut the size could jump past the limit and the equality test
                // below would miss it.
                bytes.append(chunk->bytes, 0, std::min(room, chunk->bytes.size()));
                if (bytes.size() == kGgufHeaderBytes) {
                    // A server that ignored the range would otherwise send us the whole model.
                    transfer->cancel();
                    return {};
                }
            } else if (std::holds_alternative<StreamError>(item)) {
                return fail(web::body_error_text(kBodySubject, *transfer));
            } else {
                // The stream ended before the limit, so the file is shorter than the range and
                // what has arrived is all of it.
                return {};
            }
        }
    };
    auto finished = co_await threads.blocking(read);
    if (!finished) co_return fail(std::move(finished.error()));
    co_return bytes;
}

}  // namespace velmoran::models
