/*
 * Cuts complete binary frames out of a byte stream that arrives in arbitrary pieces and rewrites
 * them as "data:" lines of JSON. read_event_stream() adds the new bytes to the caller's
 * FrameBuffer, then takes frames off its front until the rest is too short. A frame's headers
 * decide whether its payload goes out as an event or as an exception. The buffer carries the
 * unfinished rest to the next call, so one answer needs one buffer, fed in order.
 */
#include "cloud/aws_event_stream.h"

#include <cstdint>
#include <optional>

#include "base/utf8.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace velmoran::aws {

namespace {

constexpr std::size_t kPreludeBytes = 12;  // total length, headers length, prelude checksum
constexpr std::size_t kTrailerBytes = 4;   // the message checksum
constexpr std::uint8_t kStringType = 7;
constexpr std::uint8_t kLastType = 9;

std::uint32_t be32(std::string_view b, std::size_t at) {
    // Going through unsigned char stops bytes from 0x80 up from being sign-extended into the
    // higher bits. The caller must have checked that the bytes exist.
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}
std::uint16_t be16(std::string_view b, std::size_t at) {
    auto u = [&](std::size_t i) { return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at + i])); };
    return static_cast<std::uint16_t>((u(0) << 8) | u(1));
}

// The string headers that the lines are made of; the first occurrence of a name counts.
struct Headers {
    std::optional<std::string> message_type, event_type, exception_type, error_code, error_message;

    void take(std::string_view name, std::string value) {
        std::optional<std::string>* slot = nullptr;
        if (name == ":message-type")
            slot = &message_type;
        else if (name == ":event-type")
            slot = &event_type;
        else if (name == ":exception-type")
            slot = &exception_type;
        else if (name == ":error-code")
            slot = &error_code;
        else if (name == ":error-message")
            slot = &error_message;
        // Tests whether the slot was filled, not whether its text is empty, so an empty first
        // value still blocks a later one.
        if (slot && !*slot) *slot = std::move(value);
    }
};

// The fixed value sizes of the types 0 to 9; the byte and string types carry their own length.
std::optional<std::size_t> fixed_value_size(std::uint8_t type) {
    switch (type) {
        case 0:
        case 1:
            return 0;
        case 2:
            return 1;
        case 3:
            return 2;
        case 4:
            return 4;
        case 5:
        case 8:
            return 8;
        case 9:
            return 16;
        default:
            return std::nullopt;
    }
}

// A header that does not fit, or of an unknown type, ends the reading; what was read stays.
Headers read_headers(std::string_view section) {
    Headers headers;
    std::size_t at = 0;
    while (at < section.size()) {
        const std::size_t name_length = static_cast<unsigned char>(section[at]);
        // Room is needed for the length byte, the name and the type byte: ":event-type" has 11
        // characters and needs 13. Since at < section.size(), the subtraction can't wrap.
        if (section.size() - at < 1 + name_length + 1) break;
        const std::string_view name = section.substr(at + 1, name_length);
        const auto type = static_cast<std::uint8_t>(section[at + 1 + name_length]);
        at += 2 + name_length;
        // Must come before fixed_value_size(), whose nullopt would make an unknown type look like
        // one with a two-byte length.
        if (type > kLastType) break;
        if (auto size = fixed_value_size(type)) {
            if (section.size() - at < *size) break;
            at += *size;
            continue;
        }
        if (section.size() - at < 2) break;
        const std::size_t value_length = be16(section, at);
        if (section.size() - at - 2 < value_length) break;
        const std::string_view value = section.substr(at + 2, value_length);
        at += 2 + value_length;
        // Byte arrays, type 6, are stepped over like strings but not kept.
        if (type == kStringType) headers.take(utf8::lossy(name), utf8::lossy(value));
    }
    return headers;
}

const std::string* string_member(const json::Value& payload, std::string_view key) {
    const json::Value* v = payload.get(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

json::Value frame_object(const Headers& headers, json::Value payload) {
    // A missing or unknown message type also ends up as an exception. An event whose payload isn't
    // an object still goes out, holding just its type.
    if (headers.message_type == "event") {
        json::Object object = payload.is_object() ? std::move(payload.as_object()) : json::Object();
        object.set("type", headers.event_type.value_or("unknown"));
        return json::Value(std::move(object));
    }
    std::string message;
    if (const std::string* m = string_member(payload, "message"))
        message = *m;
    else if (const std::string* m = string_member(payload, "Message"))
        message = *m;
    else
        message = headers.error_message.value_or("the request failed");
    return json::Value(json::Object{
        {"type", "exception"},
        {"name", headers.exception_type ? *headers.exception_type : headers.error_code.value_or("error")},
        {"message", std::move(message)}});
}

}  // namespace

void FrameBuffer::append(std::string_view bytes) {
    // Compacts once the skipped part is at least as long as the rest: 600 of 1,000 bytes is
    // enough, 300 isn't. The bytes moved thus never outnumber those dropped. Views from pending()
    // don't survive this call.
    if (start_ > 0 && start_ >= bytes_.size() - start_) {
        bytes_.erase(0, start_);
        start_ = 0;
    }
    bytes_.append(bytes);
}

void FrameBuffer::consume(std::size_t n) {
    // n must not exceed the pending length, or start_ would pass the end of bytes_.
    start_ += n;
    if (start_ == bytes_.size()) {
        bytes_.clear();
        start_ = 0;
    }
}

Result<std::string> read_event_stream(FrameBuffer& buffer, std::string_view received) {
    buffer.append(received);
    std::string out;
    for (;;) {
        const std::string_view pending = buffer.pending();
        if (pending.size() < kPreludeBytes) break;
        const std::size_t total = be32(pending, 0);
        const std::size_t headers_length = be32(pending, 4);
        // Tested before waiting for the rest, as a wrong length could otherwise stall the stream.
        // It also makes total at least 16, so each round of the loop moves forward.
        if (total > kMaxFrameBytes || headers_length + kPreludeBytes + kTrailerBytes > total)
            return fail(std::string(kUnreadableStreamText));
        if (pending.size() < total) break;
        const std::string_view frame = pending.substr(0, total);
        const Headers headers = read_headers(frame.substr(kPreludeBytes, headers_length));
        // With a total of 100 and 40 bytes of headers, the body starts at 52 and is 100 - 40 - 12
        // - 4 = 44 bytes long.
        const std::string_view body = frame.substr(kPreludeBytes + headers_length,
                                                   total - headers_length - kPreludeBytes - kTrailerBytes);
        // A body that isn't valid JSON counts as null, so the frame still produces a line.
        json::Value payload = json::parse(body).value_or(json::Value(nullptr));
        out += "data: ";
        json::write(out, frame_object(headers, std::move(payload)));
        out += "\n\n";
        // Comes last because frame and body are views into the buffer.
        buffer.consume(total);
    }
    return out;
}

}  // namespace velmoran::aws
