// sink.h: the output buffer every writer appends to. It grows a std::string ahead of what is written
// and writes through a pointer, so that a token costs a bounds check and a copy rather than a call
// to std::string::append. Used only inside src/json.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "json/value.h"

namespace velmoran::json::detail {

class Sink {
public:
    explicit Sink(std::string& out) : out_(out), length_(out.size()) {}
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    // The string keeps exactly what was written.
    ~Sink() { out_.resize(length_); }

    // A pointer to room for at least `n` more bytes; advance() by what was written there.
    char* room(std::size_t n) {
        if (out_.size() - length_ < n) grow(n);
        return out_.data() + length_;
    }
    void advance(std::size_t n) { length_ += n; }
    // Sets the end of the written text to `end`, a pointer into the last room().
    void finish_at(const char* end) { length_ = static_cast<std::size_t>(end - out_.data()); }

    void put(char c) {
        *room(1) = c;
        ++length_;
    }
    void put(std::string_view s) {
        std::memcpy(room(s.size()), s.data(), s.size());
        length_ += s.size();
    }

private:
    void grow(std::size_t n);

    std::string& out_;
    std::size_t length_;
};

// The writers' building blocks, appending to a sink.
void write_string(Sink& out, std::string_view text);
// A member's key and its colon, after a comma when `comma` is set.
void write_key(Sink& out, std::string_view key, bool comma);
void write_u64(Sink& out, std::uint64_t v);
void write_i64(Sink& out, std::int64_t v);
void write_f64(Sink& out, double v);
void write_f32(Sink& out, float v);
// A raw value: object members in their key order, no recursion however deep it is.
void write_value(Sink& out, const Value& value);

}  // namespace velmoran::json::detail
