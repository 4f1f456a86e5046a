/*
 * Holds the parts of an IPC call that need more than a one-line body: header lookup, the payload's
 * forms and the reply handle. The handle owns its responder until a reply goes out, and an empty
 * responder is what marks a call as answered.
 */
#include "framework/call.h"

#include "json/reader.h"

namespace velmoran::framework {

namespace {
char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

void Headers::add(std::string_view name, std::string value) {
    std::string lower(name);
    for (char& c : lower)
        c = lower_ascii(c);
    entries_.emplace_back(std::move(lower), std::move(value));
}

const std::string* Headers::find(std::string_view lower_name) const {
    for (const auto& [name, value] : entries_)
        if (name == lower_name) return &value;
    return nullptr;
}

Payload Payload::json_text(std::string text) {
    return Payload(Text{std::move(text), std::nullopt});
}
Payload Payload::json(json::Value value) {
    return Payload(Result<json::Value>(std::move(value)));
}
Payload Payload::bytes(Bytes data) {
    return Payload(std::move(data));
}

const std::string* Payload::as_text() const {
    const Text* t = std::get_if<Text>(&form_);
    return t ? &t->text : nullptr;
}

// The first request parses and stores the result, errors included, so this const method writes to
// the payload. A bytes payload makes std::get throw.
const Result<json::Value>& Payload::value() const {
    if (const Text* t = std::get_if<Text>(&form_)) {
        if (!t->parsed) t->parsed.emplace(json::parse(t->text));
        return *t->parsed;
    }
    return std::get<Result<json::Value>>(form_);
}

ReplyHandle& ReplyHandle::operator=(ReplyHandle&& other) noexcept {
    if (this != &other) {
        // The call this handle held until now would lose its only way to reply, so it is answered
        // first.
        if (responder_) responder_->deliver(Reply::error(std::string(kUnansweredText)));
        responder_ = std::move(other.responder_);
    }
    return *this;
}

ReplyHandle::~ReplyHandle() {
    if (responder_) responder_->deliver(Reply::error(std::string(kUnansweredText)));
}

bool ReplyHandle::send(Reply reply) {
    if (!responder_) return false;
    // Emptied before delivering, so a send made during delivery is refused and the destructor
    // stays silent.
    auto responder = std::move(responder_);
    responder->deliver(std::move(reply));
    return true;
}

}  // namespace velmoran::framework
