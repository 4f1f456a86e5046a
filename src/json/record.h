// record.h: records and enums described once, next to their types, and the entry points that read
// and write them (and every other supported type: bool, integers, floats, std::string, vectors,
// optionals, string-keyed maps, raw json::Value).
//
//   struct Point { std::int64_t x; std::optional<std::string> label; std::vector<std::string> tags; };
//   template <> struct json::Describe<Point> {
//       static constexpr auto record = json::record<Point>("Point",
//           json::field("x", &Point::x),                          // required
//           json::optional("label", &Point::label, json::omit_none),  // none: key left out when written
//           json::defaulted("tags", &Point::tags));               // missing: empty list
//   };
//
//   enum class Role { User, Assistant };
//   template <> struct json::Describe<Role> {
//       static constexpr auto enumeration = json::enumeration<Role>("Role",
//           json::unit("user", Role::User), json::unit("assistant", Role::Assistant));
//   };
//
//   struct Status {};  struct Diff { std::string path; };
//   using GitOp = std::variant<Status, Diff, json::Value>;
//   template <> struct json::Describe<GitOp> {
//       static constexpr auto enumeration = json::enumeration<GitOp>("GitOp",    // or
//       json::tagged<GitOp>("GitOp", "op", ...)
//           json::unit<Status>("status"),
//           json::struct_variant<Diff>("diff", "Diff", json::field("path", &Diff::path)),
//           json::newtype<json::Value>("raw"));
//   };
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/codec.h"
#include "json/describe.h"
#include "json/reader.h"
#include "json/value.h"

namespace velmoran::json {

// Reads T from an already parsed value (IPC arguments). Refusals carry no position.
template <class T>
Result<T> from_value(const Value& value) {
    T out{};
    std::string err;
    if (!detail::Codec<T>::read(value, out, err)) return fail(std::move(err));
    return out;
}

// Reads T from JSON text that must hold exactly that one value. Refusals end with
// " at line L column C".
template <class T>
Result<T> from_text(std::string_view text) {
    detail::TextReader reader(text);
    T out{};
    if (!detail::Codec<T>::read(reader, out)) {
        // A refusal that no reader positioned (a unit variant given for a variant with content, at
        // the top) is placed where reading stopped.
        reader.fix_position();
        return fail(reader.take_error());
    }
    if (!reader.finish()) return fail(reader.take_error());
    return out;
}

// The elements of a JSON array, each as the slice of `text` it was written as (white space around it
// left out), for a reader that reads each element on its own and keeps the ones it cannot read: one
// bad element then costs that element only. Refuses text that is not one well-formed array.
Result<std::vector<std::string_view>> element_texts(std::string_view text);

// Compact text: records with their keys in declared order, raw values with sorted keys.
template <class T>
void write(std::string& out, const T& value) {
    detail::Sink sink(out);
    detail::Codec<T>::write(sink, value);
}

template <class T>
std::string to_text(const T& value) {
    std::string out;
    write(out, value);
    return out;
}

// Two-space pretty text with the keys in the same order as to_text.
template <class T>
std::string to_pretty_text(const T& value) {
    return reindent(to_text(value));
}

}  // namespace velmoran::json
