// relay.cpp: the relay of a routed request to the frontend, the streamed answers, and the forward to
// a running local model server.
#include "local_api/relay.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <utility>

#include "base/hex.h"
#include "framework/runtime.h"
#include "http/client.h"
#include "json/record.h"
#include "json/writer.h"
#include "local_api/local_api.h"
#include "local_api/records.h"
#include "runtime/runtime.h"
#include "runtime/server.h"

namespace velmoran::local_api {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kIdBytes = 12;
constexpr std::string_view kStopped = "The local API stopped.";
constexpr std::string_view kEndedEarly = "The app ended the request without an answer.";
constexpr std::string_view kTooLong = "The app took too long to answer.";
constexpr std::string_view kNotUnderstood = "The app's answer wasn't understood.";
constexpr std::string_view kModelStopped = "MODEL_STOPPED";
constexpr std::string_view kNotRunning = "That model isn't running.";
constexpr std::string_view kMlxPathOnly = "This model runs on MLX, which answers only /v1/chat/completions.";
constexpr std::string_view kNotResponding = "The model isn't responding. Try again.";
constexpr std::string_view kMlxPath = "/v1/chat/completions";

bool header_value_ok(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

bool visible_ascii_or_tab(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c > 0x7e) return false;
    return true;
}

// A path that is joined into the model server's address: anything else could turn the address into
// another host's and hand it the server's key.
bool joinable_path(std::string_view path) {
    if (!path.starts_with('/')) return false;
    for (unsigned char c : path)
        if (c <= 0x20 || c > 0x7e) return false;
    return true;
}

// Tells the frontend about a request it was told of that ends without its answer delivered.
class RequestGuard {
public:
    RequestGuard(std::shared_ptr<LocalApi> api, std::string id) : api_(std::move(api)), id_(std::move(id)) {}
    RequestGuard(RequestGuard&& other) noexcept = default;
    RequestGuard& operator=(RequestGuard&&) = delete;
    ~RequestGuard() {
        if (!api_ || !id_) return;
        std::shared_ptr<LineSender> removed;
        if (auto pending = api_->pending.lock()) {
            auto at = (*pending)->find(*id_);
            if (at != (*pending)->end()) {
                removed = std::move(at->second);
                (*pending)->erase(at);
            }
        }
        removed.reset();  // closes the channel outside the table's lock
        if (api_->context().emit) api_->context().emit("local-api-cancel", json::Value(*id_));
    }
    void disarm() { id_.reset(); }

private:
    std::shared_ptr<LocalApi> api_;
    std::optional<std::string> id_;
};

// The body of a streamed answer: the frontend's later lines, each a Line whose data is sent as is.
class AnswerStream final : public BodyStream {
public:
    AnswerStream(std::unique_ptr<Wake> wake, std::shared_ptr<AnswerQueue> queue, RequestGuard guard,
                 std::optional<std::chrono::milliseconds> keep_alive, std::shared_ptr<LineSender> held)
        : wake_(std::move(wake)),
          queue_(std::move(queue)),
          guard_(std::move(guard)),
          keep_alive_(keep_alive),
          held_(std::move(held)) {}
    ~AnswerStream() override { queue_->receiver_gone(); }

    asio::awaitable<Piece> next() override {
        for (;;) {
            AnswerQueue::Taken taken = co_await queue_->next(keep_alive_);
            if (std::holds_alternative<AnswerQueue::TimedOut>(taken))
                co_return Piece{Piece::Kind::Bytes, "\n"};
            if (std::holds_alternative<AnswerQueue::Closed>(taken)) {
                guard_.disarm();
                co_return Piece{Piece::Kind::End, {}};
            }
            auto& message = std::get<RelayMessage>(taken);
            if (std::holds_alternative<StopNotice>(message)) co_return Piece{Piece::Kind::Cut, {}};
            auto line = json::from_text<Line>(std::get<std::string>(message));
            // An empty piece would read as the end of a chunked body.
            if (!line || !line->data || line->data->empty()) continue;
            co_return Piece{Piece::Kind::Bytes, std::move(*line->data)};
        }
    }

private:
    std::unique_ptr<Wake> wake_;  // lent to the queue until this stream goes
    std::shared_ptr<AnswerQueue> queue_;
    RequestGuard guard_;
    std::optional<std::chrono::milliseconds> keep_alive_;
    std::shared_ptr<LineSender> held_;
};

// The model server's body, passed on as it arrives.
class ForwardStream final : public BodyStream {
public:
    ForwardStream(std::shared_ptr<http::Transfer> transfer, const asio::any_io_executor& executor)
        : transfer_(std::move(transfer)), wake_(std::make_shared<Wake>(executor)) {
        transfer_->body().set_waker([wake = wake_] { wake->raise(); });
    }
    ~ForwardStream() override {
        transfer_->body().close();
        transfer_->cancel();
    }

    asio::awaitable<Piece> next() override {
        for (;;) {
            auto item = transfer_->body().try_pop();
            if (!item) {
                co_await wake_->wait();
                continue;
            }
            if (auto* chunk = std::get_if<ByteChunk>(&*item)) {
                if (chunk->bytes.empty()) continue;
                co_return Piece{Piece::Kind::Bytes, std::move(chunk->bytes)};
            }
            if (std::holds_alternative<StreamError>(*item)) co_return Piece{Piece::Kind::Cut, {}};
            co_return Piece{Piece::Kind::End, {}};
        }
    }

    // Handed back to the transfer, whose next chunks fill it: a long stream then cycles through a few
    // buffers whose pages are mapped already.
    void spent(std::string&& bytes) override { transfer_->body().recycle(std::move(bytes)); }

private:
    std::shared_ptr<http::Transfer> transfer_;
    std::shared_ptr<Wake> wake_;
};

Answer stopped_answer(bool messages, std::string_view message) {
    return error_response(messages, 503, message, kModelStopped);
}

asio::awaitable<Answer> forward(const ServerState& state, Forward& request, bool messages) {
    const Context& context = state.api->context();
    if (!context.models || !context.threads) co_return stopped_answer(messages, kNotRunning);
    runtime::Runtime& models = *context.models;
    std::uint16_t port = 0;
    std::string key;
    std::optional<std::pair<bool, std::string>> mlx_model;
    {
        auto guard = co_await models.servers_lock().lock();
        auto at = models.servers().find(request.role);
        if (at == models.servers().end()) co_return stopped_answer(messages, kNotRunning);
        port = at->second.port;
        key = at->second.key;
        mlx_model = at->second.mlx_model;
    }
    if (mlx_model && request.path != kMlxPath) co_return stopped_answer(messages, kMlxPathOnly);
    runtime::set_request_model(mlx_model, request.body);

    std::shared_ptr<http::Transfer> transfer;
    if (joinable_path(request.path)) {
        http::Request outgoing;
        outgoing.method = "POST";
        outgoing.url = fmt::format("http://127.0.0.1:{}{}", port, request.path);
        outgoing.headers.push_back({"Authorization", "Bearer " + key, true});
        outgoing.headers.push_back({"Content-Type", "application/json"});
        outgoing.body = json::to_text(request.body);
        // Named, not defaulted: g++ 12 destroys a temporary of a co_await expression twice.
        http::RedirectPolicy policy;
        std::optional<StopSignal> no_stop;
        auto opened = co_await models.http().open(std::move(outgoing), std::move(policy), std::move(no_stop));
        if (opened) transfer = std::move(*opened);
    }
    if (!transfer) {
        auto message = co_await runtime::stopped_server_message(models, *context.threads, request.role);
        co_return stopped_answer(messages, message ? std::string_view(*message) : kNotResponding);
    }

    Answer answer;
    const int status = transfer->head().status;
    answer.status = status >= 100 && status <= 999 ? static_cast<std::uint16_t>(status) : 502;
    auto type = transfer->head().header("Content-Type");
    answer.headers.emplace_back("Content-Type", type && visible_ascii_or_tab(*type)
                                                    ? std::string(*type)
                                                    : std::string("application/json"));
    answer.headers.emplace_back("Cache-Control", "no-cache");
    answer.stream = std::make_unique<ForwardStream>(std::move(transfer), co_await asio::this_coro::executor);
    co_return answer;
}

}  // namespace

std::optional<AnswerQueue::Taken> AnswerQueue::take_ready() {
    // Called by the receiver only, so wake_ is set.
    std::lock_guard lock(mutex_);
    if (!items_.empty()) {
        RelayMessage message = std::move(items_.front());
        items_.pop_front();
        return Taken(std::move(message));
    }
    if (senders_ == 0) return Taken(Closed{});
    return std::nullopt;
}

asio::awaitable<AnswerQueue::Taken> AnswerQueue::next(std::optional<std::chrono::milliseconds> limit) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<asio::steady_timer> timer;
    if (limit) timer.emplace(co_await asio::this_coro::executor, *limit);
    Wake& wake = *wake_;
    for (;;) {
        if (auto ready = take_ready()) co_return std::move(*ready);
        if (!timer) {
            co_await wake.wait();
            continue;
        }
        auto first = co_await (wake.wait() || timer->async_wait(asio::use_awaitable));
        if (first.index() == 1) {
            if (auto ready = take_ready()) co_return std::move(*ready);
            co_return Taken(TimedOut{});
        }
    }
}

bool AnswerQueue::push(RelayMessage message) {
    std::lock_guard lock(mutex_);
    if (!wake_) return false;
    items_.push_back(std::move(message));
    wake_->raise();
    return true;
}

void AnswerQueue::receiver_gone() {
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
    items_.clear();
}

void AnswerQueue::add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
}

void AnswerQueue::drop_sender() {
    std::lock_guard lock(mutex_);
    --senders_;
    if (wake_) wake_->raise();
}

LineSender::LineSender(std::shared_ptr<AnswerQueue> queue) : queue_(std::move(queue)) {
    queue_->add_sender();
}

LineSender::~LineSender() {
    queue_->drop_sender();
}

asio::awaitable<Answer> relay(const ServerState& state, std::string_view kind, json::Value& body,
                              bool messages) {
    const Context& context = state.api->context();
    const std::string id = hex::random(kIdBytes);
    auto wake = std::make_unique<Wake>(co_await asio::this_coro::executor);
    auto queue = std::make_shared<AnswerQueue>(*wake);
    // Registered before the announcement, so an answer the frontend sends at once finds it.
    auto sender = std::make_shared<LineSender>(queue);
    std::shared_ptr<LineSender> replaced;
    if (auto pending = state.api->pending.lock()) {
        auto& slot = (**pending)[id];
        replaced = std::exchange(slot, std::move(sender));
    }
    replaced.reset();
    // When the table could not take the entry, the channel stays open here: no line can reach it and
    // the request ends at its deadline, not as if the frontend had ended it.
    const std::shared_ptr<LineSender> held = std::move(sender);

    if (context.emit)
        context.emit(
            "local-api-request",
            json::Object{{"body", std::move(body)}, {"id", json::Value(id)}, {"kind", json::Value(kind)}});
    RequestGuard guard(state.api, id);
    struct ReceiverGone {
        AnswerQueue& queue;
        bool handed_on = false;
        ~ReceiverGone() {
            if (!handed_on) queue.receiver_gone();
        }
    } receiver{*queue};

    AnswerQueue::Taken taken = co_await queue->next(context.waits.first_line);
    if (std::holds_alternative<AnswerQueue::Closed>(taken))
        co_return error_response(messages, 500, kEndedEarly, std::nullopt);
    if (std::holds_alternative<AnswerQueue::TimedOut>(taken))
        co_return error_response(messages, 504, kTooLong, std::nullopt);
    auto& message = std::get<RelayMessage>(taken);
    if (std::holds_alternative<StopNotice>(message))
        co_return error_response(messages, 503, kStopped, std::nullopt);
    auto first = json::from_text<First>(std::get<std::string>(message));
    if (!first) co_return error_response(messages, 500, kNotUnderstood, std::nullopt);

    if (auto* value = std::get_if<json::Value>(&*first)) {
        guard.disarm();
        co_return json_response(200, *value);
    }
    if (auto* error = std::get_if<ErrorLine>(&*first)) {
        guard.disarm();
        // An error answer needs an error's status: one HTTP can't send as a final answer, or none at
        // all, would reach the client as a success or as nothing.
        const std::uint16_t status = error->status >= 200 && error->status <= 999 ? error->status : 500;
        std::optional<std::string_view> code;
        if (error->code) code = *error->code;
        co_return error_response(messages, status, error->message, code);
    }
    if (auto* head = std::get_if<Head>(&*first)) {
        // A type that can't stand in a header would otherwise give the client an empty success.
        if (!header_value_ok(head->type))
            co_return error_response(messages, 500, kNotUnderstood, std::nullopt);
        Answer answer;
        // Informational statuses can't end a request; like statuses HTTP doesn't have, they stream as 200.
        answer.status = head->status >= 200 && head->status <= 999 ? head->status : 200;
        answer.headers.emplace_back("Content-Type", head->type);
        answer.headers.emplace_back("Cache-Control", "no-cache");
        std::optional<std::chrono::milliseconds> keep_alive;
        if (head->type.find("ndjson") != std::string::npos) keep_alive = context.waits.keep_alive;
        receiver.handed_on = true;
        answer.stream =
            std::make_unique<AnswerStream>(std::move(wake), queue, std::move(guard), keep_alive, held);
        co_return answer;
    }
    guard.disarm();
    co_return co_await forward(state, std::get<Forward>(*first), messages);
}

}  // namespace velmoran::local_api
