#include "cloud/chat.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "cloud/aws_event_stream.h"
#include "cloud/requests.h"
#include "http/status_text.h"
#include "json/writer.h"
#include "relay/channel.h"
#include "web/failure_text.h"

namespace velmoran::cloud {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kBedrockCutOffSubject = "The answer was cut off";

relay::ChunkDecoder bedrock_decoder(const std::shared_ptr<http::Transfer>& transfer) {
    auto frames = std::make_shared<aws::FrameBuffer>();
    return relay::ChunkDecoder{
        [frames](std::string&& bytes) { return aws::read_event_stream(*frames, bytes); },
        // An incomplete last frame is dropped.
        [] { return std::string(); },
        [transfer] {
            http::Failure failure = transfer->failure().value_or(http::Failure{http::FailureKind::Body});
            return web::network_error_text(kBedrockCutOffSubject, failure);
        },
        // Parsed JSON (whose strings the reader checked) written again, and headers made UTF-8.
        /*valid_utf8=*/true};
}

// Everything after the registration; the caller finishes it.
asio::awaitable<Result<void>> chat(Cloud& cloud, const StopSignal& stop, ChatRequest request,
                                   const framework::Channel& on_chunk) {
    if (stop.should_stop()) co_return Result<void>{};
    auto found = connection(cloud, request.connection_id);
    if (!found) co_return fail(std::move(found.error()));
    const Connection conn = std::move(*found);
    if (auto checked = check_model_name(conn.kind, request.model); !checked)
        co_return fail(std::move(checked.error()));
    auto credential = require_account(cloud, conn);
    if (!credential) co_return fail(std::move(credential.error()));
    auto address = chat_url(cloud, conn, request.model, request.ollama);
    if (!address) co_return fail(std::move(address.error()));

    const bool keyless = !credential->has_value();
    ProviderRequest out{conn, std::move(*credential), "POST", address->href(), json::to_text(request.body)};
    // The client itself gives up the Vertex token exchange and the wait for the head when the stop
    // comes; whatever either then says, a stopped chat ends with null.
    auto opened = co_await request_headers(cloud, std::move(out), stop);
    if (stop.should_stop()) co_return Result<void>{};
    if (!opened) co_return fail(std::move(opened.error()));
    std::shared_ptr<http::Transfer> transfer = std::move(*opened);

    if (!transfer->head().success()) {
        // Reading the error body is stoppable too: the stop ends the transfer, and the body with it.
        auto subscription = stop.on_stop([transfer] { transfer->cancel(); });
        const auto status = static_cast<std::uint16_t>(std::clamp(transfer->head().status, 0, 0xFFFF));
        auto text = co_await read_text(transfer);
        if (stop.should_stop()) co_return Result<void>{};
        if (conn.kind == Kind::Hosted) co_return fail(hosted_error(status, text));
        std::string refusal = provider_error(status, text).value_or(std::string());
        // A connection that may go without a key went without one: when the store is locked, the key
        // the provider wanted may well be in it.
        if (status == 401 && keyless && cloud.keys().locked())
            refusal = fmt::format("{} {}", refusal, kLockedKeychainHint);
        co_return fail(std::move(refusal));
    }

    auto stopping = stop.on_stop([transfer] { transfer->cancel(); });
    if (conn.kind == Kind::Bedrock)
        co_return co_await relay::decode_to_channel(transfer->body(), stop, on_chunk,
                                                    bedrock_decoder(transfer));
    co_return co_await relay::stream_to_channel(transfer->body(), stop, on_chunk);
}

}  // namespace

asio::awaitable<Result<void>> cloud_chat(Cloud& cloud, CancelRegistry& cancels, ChatRequest request,
                                         const framework::Channel& on_chunk) {
    auto registration = cancels.register_request(request.request_id);
    if (!registration) co_return fail(std::move(registration.error()));
    FinishOnReturn finish{cancels, *registration};
    co_return co_await chat(cloud, registration->signal, std::move(request), on_chunk);
}

}  // namespace velmoran::cloud
