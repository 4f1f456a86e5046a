// writer.h: JSON text out of values: the compact form every reply and stored record uses, a two-space
// pretty form for files people read, and the number and string forms the refusal texts reuse.
#pragma once
#include <string>
#include <string_view>

#include "json/value.h"

namespace velmoran::json {

// Compact text: no white space, object members in their (ascending) key order, non-finite numbers as null.
std::string to_text(const Value& value);
void write(std::string& out, const Value& value);

// Two-space indentation, one element or member per line, `"key": value`, `[]` and `{}` when empty,
// no newline at the end.
std::string to_pretty_text(const Value& value);
// The same layout for text that is already valid compact or pretty JSON (record writers produce it).
std::string reindent(std::string_view json_text);

// Appends `text` as a quoted JSON string. Only the quote, the backslash and control characters are
// escaped; every other byte (0x7F and UTF-8 sequences included) is copied as it stands.
void write_string(std::string& out, std::string_view text);

// The shortest digits that read back as the same number, in the layout of the reference writer:
// 100.0, 1000000000000000.0, 1e16, 0.00001, 1e-6, 1.5e-7, -0.0, 1e300. Non-finite values give "null".
std::string format_f64(double value);
// As format_f64, with the shortest digits of a 32-bit float and its narrower plain-notation range.
std::string format_f32(float value);
void append_f64(std::string& out, double value);
void append_f32(std::string& out, float value);

// What a refusal text says was found: "null", "boolean `true`", "integer `5`", "floating point `5.0`",
// "string \"...\"", "sequence" or "map".
std::string describe(const Value& value);

}  // namespace velmoran::json
