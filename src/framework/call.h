// call.h: one IPC call as the frontend sends it, and its reply handle.
//
// A call carries a command name, a payload (JSON text, an already parsed JSON value, or raw bytes), the
// request headers and the handle through which exactly one reply goes back.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace velmoran::framework {

using Bytes = std::vector<std::uint8_t>;

// A command result that is sent as a binary reply instead of JSON.
struct RawBytes {
    Bytes data;
};

// Request headers; names are held lower-cased, so lookups by the lower-case name find any spelling.
class Headers {
public:
    void add(std::string_view name, std::string value);
    // The value of the first header of that name (give it in lower case), or nullptr.
    const std::string* find(std::string_view lower_name) const;
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

class Payload {
public:
    static Payload json_text(std::string text);
    static Payload json(json::Value value);
    static Payload bytes(Bytes data);

    Payload() : Payload(json_text("{}")) {}

    bool is_bytes() const { return std::holds_alternative<Bytes>(form_); }
    const Bytes* as_bytes() const { return std::get_if<Bytes>(&form_); }
    // The JSON text as sent, or nullptr when the payload came parsed or as bytes.
    const std::string* as_text() const;
    // The payload as a JSON value; text is parsed on the first request and never again. The error is the
    // reader's syntax text. Must not be asked of a bytes payload.
    const Result<json::Value>& value() const;

private:
    struct Text {
        std::string text;
        mutable std::optional<Result<json::Value>> parsed;
    };
    explicit Payload(std::variant<Text, Result<json::Value>, Bytes> form) : form_(std::move(form)) {}
    std::variant<Text, Result<json::Value>, Bytes> form_;
};

// What a raw-request command is handed: the payload as it came, with the headers.
struct Request {
    Payload payload;
    Headers headers;
};

struct Reply {
    enum class Kind { Json, Bytes, Error };
    Kind kind = Kind::Error;
    std::string text;  // the JSON text, or the error sentence
    Bytes bytes;

    static Reply json(std::string text) { return {Kind::Json, std::move(text), {}}; }
    static Reply binary(Bytes data) { return {Kind::Bytes, {}, std::move(data)}; }
    static Reply error(std::string text) { return {Kind::Error, std::move(text), {}}; }
};

// Carries a reply to whoever waits for it (the page bridge, the headless host). Called exactly once.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void deliver(Reply reply) = 0;
};

// The answer of a call whose reply handle was dropped without an answer; the frontend's promise must
// settle even when a command loses its call.
inline constexpr std::string_view kUnansweredText = "The command ended without an answer. Try again.";

// Move-only; the first reply wins and later ones are refused, so no call is answered twice. Dropping a
// handle that has not replied answers kUnansweredText, so no call is left waiting.
class ReplyHandle {
public:
    ReplyHandle() = default;
    explicit ReplyHandle(std::unique_ptr<Responder> responder) : responder_(std::move(responder)) {}
    // Wraps any callable taking a Reply.
    template <class F>
    static ReplyHandle to(F f) {
        struct Fn final : Responder {
            explicit Fn(F g) : g(std::move(g)) {}
            void deliver(Reply reply) override { g(std::move(reply)); }
            F g;
        };
        return ReplyHandle(std::make_unique<Fn>(std::move(f)));
    }

    ReplyHandle(ReplyHandle&&) noexcept = default;
    ReplyHandle& operator=(ReplyHandle&& other) noexcept;
    ~ReplyHandle();

    // Each gives false when the call was already answered (and then sends nothing).
    bool resolve_json(std::string text) { return send(Reply::json(std::move(text))); }
    bool resolve_bytes(Bytes data) { return send(Reply::binary(std::move(data))); }
    bool reject(std::string text) { return send(Reply::error(std::move(text))); }
    bool send(Reply reply);
    bool answered() const { return !responder_; }

private:
    std::unique_ptr<Responder> responder_;
};

struct Call {
    std::string name;
    Request request;
    ReplyHandle reply;
    // The label of the webview that sent the call ("main" for the app's page, as the headless host also
    // calls), and the origin of the page in it ("app://localhost" for the app's own assets). Framework
    // commands are admitted only for that pair.
    std::string webview;
    std::string origin;
};

}  // namespace velmoran::framework
