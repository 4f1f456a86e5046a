/*
 * Builds the request a connection's provider expects, opens it, and reads the answer back as text
 * or as an error. require_account finds the credential and chat_url the address, and a
 * ProviderRequest carries both to request_headers. That coroutine parses the address, gets an
 * access token first when the kind is Vertex, then adds what kind_headers returns and opens the
 * transfer. It completes with the body still to come, so the caller passes the transfer on to
 * read_text or send_checked. Reading takes the items off the stream, so a body can be read once.
 */
#include "cloud/requests.h"

#include <fmt/format.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

#include "base/once.h"
#include "base/utf8.h"
#include "cloud/aws.h"
#include "cloud/google.h"
#include "http/status_text.h"
#include "web/failure_text.h"

namespace velmoran::cloud {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAnthropicVersion = "2023-06-01";
constexpr std::string_view kOpenRouterTitle = "Velmoran";
constexpr std::string_view kBedrockService = "bedrock";
constexpr std::string_view kVertexGlobalHost = "aiplatform.googleapis.com";
constexpr std::string_view kHostedChatPath = "api/hosted/v1/chat/completions";

http::Header bearer(std::string_view token) {
    return http::Header{"Authorization", fmt::format("Bearer {}", token), true};
}

// A key in a header of its own is as secret as a bearer token, so it stays out of debug output too.
http::Header secret_header(std::string_view name, std::string value) {
    return http::Header{std::string(name), std::move(value), true};
}

std::string vertex_base(const Settings& settings) {
    return fmt::format("https://{}/v1/projects/{}/locations/{}", vertex_host(settings.region),
                       settings.project_id, settings.region);
}

// Anthropic's models on Vertex are addressed as publishers/anthropic/models/{model}@{version}; the
// at sign must stand unencoded there, every other special byte stays encoded.
std::string vertex_claude_model(std::string_view model) {
    // Works on the encoded text, so only an at sign of the original id comes back. "claude-x@1" is
    // encoded to "claude-x%401" and becomes "claude-x@1" again, while a literal "%40" in the id is
    // encoded to "%2540", which holds no "%40" and stays as it is.
    std::string encoded = encode_model_id(model);
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded.compare(i, 3, "%40") == 0) {
            out += '@';
            // Together with the loop's own step this passes the three characters of "%40".
            i += 2;
        } else {
            out += encoded[i];
        }
    }
    return out;
}

// The model is part of the address just for Bedrock and for Claude models on Vertex; for the other
// kinds it has no effect here. The result is plain text that chat_url still has to parse.
Result<std::string> chat_address(const Cloud& cloud, const Connection& connection, std::string_view model,
                                 bool ollama) {
    const Settings& s = connection.settings;
    switch (connection.kind) {
        case Kind::OpenAi:
            return fmt::format("{}/v1/chat/completions", kOpenAiOrigin);
        case Kind::Anthropic:
            return fmt::format("{}/v1/messages", kAnthropicOrigin);
        case Kind::Gemini:
            return fmt::format("{}/v1beta/openai/chat/completions", kGeminiOrigin);
        case Kind::OpenRouter:
            return fmt::format("{}/api/v1/chat/completions", kOpenRouterOrigin);
        case Kind::Custom:
            if (ollama) return fmt::format("{}/api/chat", ollama_root(s.base_url));
            return fmt::format("{}/chat/completions", s.base_url);
        case Kind::Azure:
            return fmt::format("{}/openai/v1/chat/completions", s.base_url);
        case Kind::Bedrock:
            return fmt::format("https://{}/model/{}/converse-stream", bedrock_host(s.region),
                               encode_model_id(model));
        case Kind::Vertex:
            // Vertex serves Claude through the publisher's own route and in its own message
            // format. Other models go to the OpenAI-compatible endpoint, whose address doesn't
            // name the model.
            if (model.starts_with("claude"))
                return fmt::format("{}/publishers/anthropic/models/{}:streamRawPredict", vertex_base(s),
                                   vertex_claude_model(model));
            return fmt::format("{}/endpoints/openapi/chat/completions", vertex_base(s));
        case Kind::Hosted:
            return account::website_url(cloud.options().website, kHostedChatPath);
    }
    // Reached only by a kind value outside the cases above, which then reads as an invalid
    // address.
    return fail(std::string(kInvalidAddressText));
}

// Takes the time from the Cloud's clock, read as milliseconds since the system clock's epoch, so
// that request signatures follow that clock and not the machine's directly.
std::chrono::system_clock::time_point wall_time(const framework::Clock& clock) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock.now_ms()));
}

// Waits until the stream has an item and takes it. The waker is called on the producer's thread, so it
// only posts the resumption to the awaiting coroutine's executor, once.
asio::awaitable<ByteStreamItem> next_item(ByteStream& stream) {
    for (;;) {
        // The stream is tried before waiting, so items already queued are handed out without
        // suspending. Being woken is just a reason to look again: when nothing can be popped after
        // it, the loop waits once more.
        if (auto item = stream.try_pop()) co_return std::move(*item);
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [&stream](auto handler) { stream.set_waker(PostOnce<decltype(handler)>(std::move(handler))); },
            asio::use_awaitable);
        // Removes the waker that has done its work before the stream is tried again, so each wait
        // installs a fresh one for its own handler.
        stream.set_waker(nullptr);
    }
}

// The whole body, or none when it breaks off or grows past the limit.
asio::awaitable<std::optional<std::string>> read_body(http::Transfer& transfer) {
    ByteStream& stream = transfer.body();
    std::string body;
    for (;;) {
        ByteStreamItem item = co_await next_item(stream);
        if (auto* chunk = std::get_if<ByteChunk>(&item)) {
            // Tested before appending, so the collected body never exceeds the limit; one of
            // exactly kMaxCheckedBodyBytes is still accepted. What was read so far is dropped,
            // since a cut body could pass for a whole one.
            if (body.size() + chunk->bytes.size() > kMaxCheckedBodyBytes) {
                stream.close();
                co_return std::nullopt;
            }
            body += chunk->bytes;
        } else if (std::holds_alternative<StreamError>(item)) {
            co_return std::nullopt;
        } else {
            // An item that is neither a chunk nor an error marks the end of the stream, and only
            // then is the body complete.
            co_return body;
        }
    }
}

}  // namespace

Result<Credential> require_account(const Cloud& cloud, const Connection& connection) {
    // A saved key is used whatever the kind; the switch just decides what its absence means. For a
    // custom connection that is a success holding an empty credential, which callers must tell
    // apart from a failure.
    if (auto key = read_key(cloud, connection)) return Credential(std::move(*key));
    switch (connection.kind) {
        case Kind::Custom:
            return Credential();
        case Kind::Hosted:
            return fail(std::string(kSignInForHostedText));
        default:
            return fail("No key saved for {}. Add one in Settings.", connection.name);
    }
}

std::string key_text(const Credential& credential) {
    // Bytes that are not UTF-8 give empty text and no error, so a header built from the result is
    // still added, with an empty key.
    if (!credential || !utf8::is_valid(*credential)) return {};
    return *credential;
}

Result<url::Url> check_base_url(std::string_view address) {
    auto parsed = url::parse(address);
    if (!parsed) return fail(std::string(kInvalidAddressText));
    return std::move(*parsed);
}

std::string ollama_root(std::string_view base_url) {
    while (base_url.ends_with('/'))
        base_url.remove_suffix(1);
    if (base_url.ends_with("/v1")) base_url.remove_suffix(3);
    return std::string(base_url);
}

std::string encode_model_id(std::string_view model) {
    // The slash and the colon are encoded too, so an id such as "a:b/c" becomes "a%3Ab%2Fc" and
    // can't add a segment to the path.
    return aws::uri_encode(model);
}

std::string bedrock_host(std::string_view region) {
    return fmt::format("bedrock-runtime.{}.amazonaws.com", region);
}

std::string vertex_host(std::string_view region) {
    // Three forms of host: "global" gives the bare aiplatform.googleapis.com, "eu" gives
    // aiplatform.eu.rep.googleapis.com, and a single region such as "europe-west4" gives
    // europe-west4-aiplatform.googleapis.com.
    if (region == "global") return std::string(kVertexGlobalHost);
    if (region == "us" || region == "eu") return fmt::format("aiplatform.{}.rep.googleapis.com", region);
    return fmt::format("{}-{}", region, kVertexGlobalHost);
}

Result<url::Url> chat_url(const Cloud& cloud, const Connection& connection, std::string_view model,
                          bool ollama) {
    const bool ollama_route = ollama && connection.kind == Kind::Custom;
    std::string address = TRY(chat_address(cloud, connection, model, ollama_route));
    return check_base_url(address);
}

ProviderRequest new_request(const Connection& connection, Credential credential, std::string address) {
    return ProviderRequest{connection, std::move(credential), "GET", std::move(address), std::nullopt};
}

// Adds no content-type; request_headers does that when there is a body. For Bedrock with an access
// key, the method, address and body passed in must be exactly those that are sent, since the
// signature is computed from them.
std::vector<http::Header> kind_headers(const Cloud& cloud, const ProviderRequest& request,
                                       const url::Url& address, std::string_view vertex_token) {
    const Connection& c = request.connection;
    const std::string key = key_text(request.credential);
    std::vector<http::Header> headers;
    switch (c.kind) {
        case Kind::OpenAi:
        case Kind::Gemini:
        case Kind::Hosted:
            headers.push_back(bearer(key));
            break;
        case Kind::Anthropic:
            headers.push_back(secret_header("x-api-key", key));
            headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
            break;
        case Kind::OpenRouter:
            headers.push_back(bearer(key));
            headers.push_back({"X-Title", std::string(kOpenRouterTitle)});
            break;
        case Kind::Custom:
            // An OpenAI-compatible server of one's own may need no key at all.
            if (request.credential) headers.push_back(bearer(key));
            break;
        case Kind::Azure:
            headers.push_back(secret_header("api-key", key));
            break;
        case Kind::Bedrock:
            if (c.settings.bedrock_auth == "accessKey") {
                // Here the saved key is the secret half of the AWS key pair. It goes into the
                // signature and not into a header, and a missing body is signed as an empty one.
                const aws::Credentials credentials{c.settings.access_key_id, key};
                for (auto& [name, value] : aws::sign_request(
                         request.method, address, request.body.value_or(std::string()), c.settings.region,
                         kBedrockService, credentials, wall_time(cloud.clock())))
                    headers.push_back(secret_header(name, std::move(value)));
            } else {
                headers.push_back(bearer(key));
            }
            break;
        case Kind::Vertex:
            // The credential of a Vertex connection is a private key, so the header carries the
            // token obtained with it instead.
            headers.push_back(bearer(vertex_token));
            break;
    }
    return headers;
}

asio::awaitable<Result<std::shared_ptr<http::Transfer>>> request_headers(Cloud& cloud,
                                                                         ProviderRequest request,
                                                                         std::optional<StopSignal> stop) {
    auto address = check_base_url(request.address);
    if (!address) co_return fail(std::move(address.error()));

    http::Request out;
    out.method = request.method;
    // The parsed form of the address is sent, and kind_headers gets the same parsed object, so a
    // signature matches the request that leaves.
    out.url = address->href();
    out.pins = cloud.options().pins;
    if (request.body) {
        out.headers.push_back({"content-type", "application/json"});
        out.body = *request.body;
    } else {
        // Sets an overall limit just for requests without a body, such as the model lists. A
        // request with a body, such as a chat whose answer may stream for long, keeps the default.
        out.limits.total = cloud.options().bodyless_limit;
    }

    std::string vertex_token;
    if (request.connection.kind == Kind::Vertex) {
        const Connection& c = request.connection;
        google::ServiceAccount account{c.id, c.settings.client_email, c.settings.private_key_id,
                                       request.credential.value_or(std::string())};
        // A stop during the exchange ends it, and the request with it, before anything reaches Vertex.
        auto token = co_await google::access_token(std::move(account), cloud.google_tokens(), cloud.client(),
                                                   cloud.clock(), cloud.options().token_exchange, stop);
        if (!token) co_return fail(std::move(token.error()));
        vertex_token = std::move(*token);
    }
    // Comes after the token exchange, because the Vertex header needs its result.
    for (auto& header : kind_headers(cloud, request, *address, vertex_token))
        out.headers.push_back(std::move(header));

    // No redirect is followed: a key saved for one address must never travel to another.
    auto opened = co_await cloud.client().open(std::move(out), http::RedirectPolicy{}, std::move(stop));
    if (!opened) co_return fail(web::network_error_text(kUnreachableSubject, opened.error()));
    co_return std::move(*opened);
}

asio::awaitable<std::string> read_text(std::shared_ptr<http::Transfer> transfer) {
    // The shared pointer held by this coroutine keeps the transfer, and the stream read_body
    // refers to, alive while it waits.
    std::optional<std::string> body = co_await read_body(*transfer);
    if (!body) co_return std::string();
    co_return http::decode_text(transfer->head().header("content-type").value_or(std::string_view()), *body);
}

asio::awaitable<Result<std::string>> send_checked(std::shared_ptr<http::Transfer> transfer) {
    const http::Head& head = transfer->head();
    // The body is read before the status is looked at, because a refusal's body goes into the
    // error text.
    const std::string text = co_await read_text(transfer);
    if (head.success()) co_return text;
    // Clamping keeps an odd status from wrapping in 16 bits: 65736 would turn into 200, but
    // becomes 65535 here.
    const auto status = static_cast<std::uint16_t>(std::clamp(head.status, 0, 0xFFFF));
    co_return fail(*provider_error(status, text));
}

}  // namespace velmoran::cloud
