// buffer.cpp: the push rule of the relay buffer and the JSON string form of a channel message.
#include "relay/buffer.h"

#include "base/utf8.h"
#include "json/writer.h"

namespace velmoran::relay {

std::string RelayBuffer::push(std::string_view bytes) {
    std::string_view data = bytes;
    if (!pending_.empty()) {
        pending_.append(bytes);
        data = pending_;
    }
    const std::size_t n = data.size();
    std::string text;
    std::size_t keep = 0;

    // Whole characters, perhaps one cut short at the end, are the common case: one scan, one copy of
    // exactly the text. Only a buffer with a fault is decoded with replacement, the cut-short end too.
    if (auto whole = utf8::complete_length(data)) {
        text.assign(data.data(), *whole);
        keep = n - *whole;
    } else {
        utf8::append_lossy(text, data);
    }

    if (data.data() == pending_.data()) {
        pending_.erase(0, pending_.size() - keep);
    } else {
        pending_.assign(data.data() + n - keep, keep);
    }
    return text;
}

std::string RelayBuffer::push(std::string&& bytes) {
    if (!pending_.empty()) return push(std::string_view(bytes));
    auto whole = utf8::complete_length(bytes);
    if (!whole) return push(std::string_view(bytes));
    pending_.assign(bytes, *whole);
    bytes.resize(*whole);
    return std::move(bytes);
}

std::string RelayBuffer::flush() {
    std::string text = utf8::lossy(pending_);
    pending_.clear();
    return text;
}

std::string json_string(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

}  // namespace velmoran::relay
