#include "mcp/sse.h"

namespace velmoran::mcp {

// Text of events already taken is given back once this much of it piles up at the front, so a long
// stream neither grows the buffer nor moves its bytes after every event.
constexpr std::size_t kCompactAfter = 64u << 10;

void SseDecoder::push(std::string_view chunk) {
    text_ += utf8_.push(chunk);
}

namespace {

// The data of one event: its "data:" lines, each without one leading space, joined by "\n".
void add_event(std::vector<std::string>& out, std::string_view event) {
    std::string data;
    bool any = false;
    while (true) {
        const auto end = event.find('\n');
        std::string_view line = event.substr(0, end);
        if (line.starts_with("data:")) {
            line.remove_prefix(5);
            if (line.starts_with(' ')) line.remove_prefix(1);
            if (any) data += '\n';
            data += line;
            any = true;
        }
        if (end == std::string_view::npos) break;
        event.remove_prefix(end + 1);
    }
    if (any) out.push_back(std::move(data));
}

}  // namespace

std::vector<std::string> SseDecoder::take_events() {
    // A "\r" at the very end may be the first half of a "\r\n" that the next chunk completes.
    std::size_t limit = text_.size();
    if (limit > normalized_ && text_[limit - 1] == '\r') --limit;
    if (text_.find('\r', normalized_) < limit) {
        std::size_t write = normalized_;
        for (std::size_t read = normalized_; read < limit; ++read) {
            char c = text_[read];
            if (c == '\r') {
                if (read + 1 < limit && text_[read + 1] == '\n') ++read;
                c = '\n';
            }
            text_[write++] = c;
        }
        text_.erase(write, limit - write);
        limit = write;
    }
    normalized_ = limit;

    std::vector<std::string> events;
    for (;;) {
        const std::size_t from = start_ + (scanned_ > start_ ? scanned_ - start_ : 0);
        const auto at = std::string_view(text_.data(), limit).find("\n\n", from);
        if (at == std::string_view::npos) {
            // The last byte may start a "\n\n" that the next chunk finishes.
            scanned_ = limit > start_ ? limit - 1 : start_;
            break;
        }
        add_event(events, std::string_view(text_).substr(start_, at - start_));
        start_ = at + 2;
        scanned_ = start_;
    }
    if (start_ >= kCompactAfter && start_ * 2 >= text_.size()) {
        text_.erase(0, start_);
        normalized_ -= start_;
        scanned_ -= start_;
        start_ = 0;
    }
    return events;
}

}  // namespace velmoran::mcp
