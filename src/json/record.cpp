/*
 * Builds the message texts for record and enum decoding errors, and splits a JSON array into the
 * raw text of its elements. The message builders are pure string functions that carry no position.
 * element_texts instead drives a TextReader over the input and passes on the error that reader
 * holds.
 */
#include "json/record.h"

namespace velmoran::json::detail {

std::string invalid_type(std::string_view found, std::string_view expected) {
    std::string out = "invalid type: ";
    out += found;
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    std::string out = "invalid value: ";
    out += found;
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    std::string out = "invalid length ";
    out += std::to_string(length);
    out += ", expected ";
    out += expected;
    return out;
}

// A non-empty enum_name selects the variant form: enum_name "Shape" with name "Circle" gives
// "struct variant Shape::Circle", while an empty one gives "struct Circle". expected_with appends
// the count to this, as in "struct Circle with 2 elements".
std::string RecordName::expected() const {
    std::string out = enum_name.empty() ? "struct " : "struct variant ";
    if (!enum_name.empty()) {
        out += enum_name;
        out += "::";
    }
    out += name;
    return out;
}

std::string RecordName::expected_with(std::size_t fields) const {
    std::string out = expected();
    out += " with ";
    out += std::to_string(fields);
    out += fields == 1 ? " element" : " elements";
    return out;
}

std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}

std::string elements_in_sequence(std::size_t n) {
    return n == 1 ? std::string("1 element in sequence") : std::to_string(n) + " elements in sequence";
}

// The wording depends on count: two names give "expected `a` or `b`", three give "expected one of
// `a`, `b`, `c`". With count 0 texts is not read, so it may be null.
std::string unknown_variant(std::string_view name, const std::string_view* texts, std::size_t count) {
    std::string out = "unknown variant `";
    out += name;
    if (count == 0) {
        out += "`, there are no variants";
        return out;
    }
    out += "`, expected ";
    auto quoted = [&](std::string_view t) {
        out += '`';
        out += t;
        out += '`';
    };
    if (count == 1) {
        quoted(texts[0]);
    } else if (count == 2) {
        quoted(texts[0]);
        out += " or ";
        quoted(texts[1]);
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) out += ", ";
            quoted(texts[i]);
        }
    }
    return out;
}

}  // namespace velmoran::json::detail

namespace velmoran::json {

// The returned views point into text, so its buffer must outlive them.
Result<std::vector<std::string_view>> element_texts(std::string_view text) {
    detail::TextReader reader(text);
    std::vector<std::string_view> elements;
    const bool ok = reader.read_sequence("a sequence", [&](detail::TextReader& r) {
        // Comes before the offset is taken, so that leading white space stays out of the slice.
        r.peek_ws();
        const std::size_t start = r.offset();
        if (!r.skip_value()) return false;
        elements.push_back(text.substr(start, r.offset() - start));
        return true;
    });
    // finish runs only after the sequence was read; a failure in either discards the elements
    // gathered so far.
    if (!ok || !reader.finish()) return fail(reader.take_error());
    return elements;
}

}  // namespace velmoran::json
