// text_reader.h: the cursor that reads JSON text for the record readers of codec.h. Each reading
// function mirrors one value reader of the reference behaviour, down to which byte it has consumed
// when it fails, because the positions in refusal texts depend on it. Used only inside src/json.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace velmoran::json::detail {

// A number exactly as the parser keeps it: non-negative integers as u64, negative ones as i64,
// everything else (fraction, exponent, -0, beyond 64 bits) as f64.
struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 };
    Kind kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    static Number of_u64(std::uint64_t v) { return Number{Kind::U64, v, 0, 0}; }
    static Number of_i64(std::int64_t v) { return Number{Kind::I64, 0, v, 0}; }
    static Number of_f64(double v) { return Number{Kind::F64, 0, 0, v}; }
    double to_f64() const {
        return kind == Kind::U64 ? static_cast<double>(u) : kind == Kind::I64 ? static_cast<double>(i) : f;
    }
};

// The found-value descriptions of refusal texts, for values met while reading text.
std::string describe_f64(double v);
std::string describe_string(std::string_view s);
std::string describe_number(const Number& n);

// "invalid type: <found>, expected <expected>" and its siblings.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);

class TextReader {
public:
    explicit TextReader(std::string_view text) : text_(text) {}

    // ---- errors: the first one wins; a failing function returns false ---------------------------
    // Message at the current index.
    bool error(std::string_view message);
    // Message just past the byte being looked at.
    bool peek_error(std::string_view message);
    // A shape error without a position: the enclosing value reader positions it when it gives up.
    bool shape_error(std::string message);
    // A shape error positioned at the current index.
    bool shape_error_here(std::string message);
    // Gives a position-less error the current index.
    void fix_position();
    // "<message> at line L column C".
    Error take_error();

    // ---- bytes -----------------------------------------------------------------------------------
    // Skips space, tab, LF and CR; returns the next byte, or -1 at the end of the text.
    int peek_ws() {
        while (index_ < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[index_]);
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
            ++index_;
        }
        return -1;
    }
    void eat() { ++index_; }
    // Where reading stands: the offset of the next byte in the text.
    std::size_t offset() const { return index_; }

    // ---- values ----------------------------------------------------------------------------------
    // Any value into a raw Value (nesting counted against the recursion limit).
    bool read_value(Value& out);
    // Passes over one well-formed value of any depth (the values of keys a record does not name).
    bool skip_value();
    bool read_string(std::string& out);
    bool read_bool(bool& out);
    // A number token, or "invalid type: <found>, expected <expected>" for anything else.
    bool read_integer(Number& out, std::string_view expected);
    // Consumes `null` when it stands next and reports whether it did.
    bool read_null_if_present(bool& is_null);
    // `null`, or "invalid type: <found>, expected unit".
    bool read_unit();
    // A string read as a name (variant identifiers): the view lives until the next string is read.
    bool read_identifier(std::string_view& out, std::string_view expected);
    // Reads the scalar standing next to describe it (or names a container without reading it) and
    // fails with "invalid type: <found>, expected <expected>".
    bool invalid_type_here(std::string_view expected);

    // ---- containers ------------------------------------------------------------------------------
    // Counts one level of nesting before a '[' or '{' is eaten; the 128th level is refused.
    bool enter();
    void leave() { ++remaining_depth_; }
    // Between elements: whether another element follows (eating the comma).
    bool has_next_element(bool& first, bool& has);
    // Between members: reads the next key, or reports the closing brace (not eaten).
    bool next_key(bool& first, std::string_view& key, bool& has);
    bool colon();
    // The closing checks after the elements or members. When `ok` is false an earlier error stands:
    // only the white space and the bracket are consumed, as the reference does before it positions
    // that error.
    bool end_seq(bool ok);
    bool end_map(bool ok);
    // After the top value only white space may follow.
    bool finish();

    template <class Element>
    bool read_sequence(std::string_view expected, Element&& element) {
        int c = peek_ws();
        if (c < 0) return peek_error("EOF while parsing a value");
        bool ok = false;
        if (c == '[') {
            if (!enter()) return false;
            eat();
            ok = true;
            bool first = true;
            while (true) {
                bool has = false;
                if (!has_next_element(first, has)) {
                    ok = false;
                    break;
                }
                if (!has) break;
                if (!element(*this)) {
                    ok = false;
                    break;
                }
            }
            leave();
            ok = end_seq(ok);
        } else {
            invalid_type_here(expected);
        }
        if (!ok) fix_position();
        return ok;
    }

    template <class Entry>
    bool read_map(std::string_view expected, Entry&& entry) {
        int c = peek_ws();
        if (c < 0) return peek_error("EOF while parsing a value");
        bool ok = false;
        if (c == '{') {
            if (!enter()) return false;
            eat();
            ok = true;
            bool first = true;
            while (true) {
                bool has = false;
                std::string_view key;
                if (!next_key(first, key, has)) {
                    ok = false;
                    break;
                }
                if (!has) break;
                std::string owned(key);
                if (!colon() || !entry(*this, std::move(owned))) {
                    ok = false;
                    break;
                }
            }
            leave();
            ok = end_map(ok);
        } else {
            invalid_type_here(expected);
        }
        if (!ok) fix_position();
        return ok;
    }

    // A record or struct variant: the array form, the object form, or an invalid type. `expected`
    // builds the record's name only when it is needed for a refusal.
    template <class Expected, class Seq, class Map>
    bool read_struct(Expected&& expected, Seq&& seq, Map&& map) {
        int c = peek_ws();
        if (c < 0) return peek_error("EOF while parsing a value");
        bool ok = false;
        if (c == '[') {
            if (!enter()) return false;
            eat();
            ok = seq(*this);
            leave();
            ok = end_seq(ok);
        } else if (c == '{') {
            if (!enter()) return false;
            eat();
            ok = map(*this);
            leave();
            ok = end_map(ok);
        } else {
            invalid_type_here(expected());
        }
        if (!ok) fix_position();
        return ok;
    }

private:
    bool ident(std::string_view rest);
    bool parse_number(bool positive, Number& out);
    bool number_out_of_range_or_zero(bool positive, bool nonzero, bool positive_exp, Number& out);
    bool parse_str(std::string& out);
    bool parse_str_view(std::string_view& out);
    bool parse_escape(std::string& out);
    bool decode_hex(std::uint16_t& out);
    bool ignore_str();
    bool ignore_number();

    std::string_view text_;
    std::size_t index_ = 0;
    int remaining_depth_ = 128;
    std::string scratch_;

    bool failed_ = false;
    bool positioned_ = false;
    std::size_t error_index_ = 0;
    std::string message_;
};

}  // namespace velmoran::json::detail
