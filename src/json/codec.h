// codec.h: how each C++ type is read from a parsed value, read from text and written. Included by
// record.h; nothing here is meant to be named outside src/json.
#pragma once
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/sink.h"
#include "json/text_reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace velmoran::json {

// Specialised next to a record or enum type with a static member `record` (json::record(...)) or
// `enumeration` (json::enumeration(...) / json::tagged(...)).
template <class T>
struct Describe {};

// An unsigned integer of the platform's size. It reads and writes like u64 but is named "usize"
// in refusal texts; it converts to and from std::uint64_t.
struct usize {
    // A type of its own rather than an alias, so that integer_name and Codec can tell it from
    // std::uint64_t. The implicit conversions both ways let it be used like a plain number
    // elsewhere.
    std::uint64_t value = 0;
    constexpr usize() = default;
    constexpr usize(std::uint64_t v) : value(v) {}
    constexpr operator std::uint64_t() const { return value; }
};

namespace detail {

// Only declared, so using a type that has no codec fails to compile. A specialisation offers read
// from a Value, read from a TextReader and write. A read that returns false may leave `out` partly
// filled, and the caller must not use it. `Enable` lets later specialisations select whole groups
// of types by a condition.
template <class T, class Enable = void>
struct Codec;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---- numbers ---------------------------------------------------------------------------------

template <class I>
constexpr std::string_view integer_name() {
    // Tested first: usize is a class, so is_signed_v is false for it and its size of 8 would name
    // it "u64".
    if constexpr (std::is_same_v<I, usize>) {
        return "usize";
    } else if constexpr (std::is_signed_v<I>) {
        if constexpr (sizeof(I) == 1) return "i8";
        if constexpr (sizeof(I) == 2) return "i16";
        if constexpr (sizeof(I) == 4) return "i32";
        if constexpr (sizeof(I) == 8) return "i64";
    } else {
        if constexpr (sizeof(I) == 1) return "u8";
        if constexpr (sizeof(I) == 2) return "u16";
        if constexpr (sizeof(I) == 4) return "u32";
        if constexpr (sizeof(I) == 8) return "u64";
    }
}

// Converts a number that was read (exactly as the parser keeps it) to the integer type I.
template <class I>
bool integer_from(const Number& n, I& out, std::string& err) {
    using Raw = std::conditional_t<std::is_same_v<I, usize>, std::uint64_t, I>;
    constexpr std::string_view name = integer_name<I>();
    switch (n.kind) {
        case Number::Kind::U64:
            // Both sides are compared as 64-bit unsigned values, before any narrowing. For i8 the
            // limit is 127, so 127 passes and 200 is refused instead of wrapping to a negative
            // number.
            if (n.u > static_cast<std::uint64_t>(std::numeric_limits<Raw>::max())) {
                err = invalid_value("integer `" + std::to_string(n.u) + "`", name);
                return false;
            }
            out = static_cast<Raw>(n.u);
            return true;
        case Number::Kind::I64:
            if constexpr (std::is_unsigned_v<Raw>) {
                err = invalid_value("integer `" + std::to_string(n.i) + "`", name);
                return false;
            } else {
                // Only the lower bound is tested, which relies on the I64 kind being used for
                // negative numbers alone. For i8, -128 passes and -129 is refused. An unsigned
                // target never gets here: the branch above refuses the I64 kind outright.
                if (n.i < static_cast<std::int64_t>(std::numeric_limits<Raw>::min())) {
                    err = invalid_value("integer `" + std::to_string(n.i) + "`", name);
                    return false;
                }
                out = static_cast<Raw>(n.i);
                return true;
            }
        case Number::Kind::F64:
            // A number kept as F64 is refused even when its value is whole; nothing is rounded to
            // fit.
            err = invalid_type(describe_f64(n.f), name);
            return false;
    }
    return false;
}

// Rebuilds the parser's number from a Value, keeping its kind, so that integer_from applies the
// same range rules to both sources. Anything that is not a number gives false and leaves `n`
// alone.
inline bool number_of(const Value& v, Number& n) {
    switch (v.type()) {
        case Type::U64:
            n = Number::of_u64(v.as_u64());
            return true;
        case Type::I64:
            n = Number::of_i64(v.as_i64());
            return true;
        case Type::F64:
            n = Number::of_f64(v.as_f64());
            return true;
        default:
            return false;
    }
}

// Shared by the built-in integers and usize. Both readers end in integer_from, so a value from
// text and a parsed value meet the same limits and get the same refusal text.
template <class I>
struct IntegerCodec {
    static constexpr std::string_view expected = integer_name<I>();
    static bool read(const Value& v, I& out, std::string& err) {
        Number n;
        if (!number_of(v, n)) {
            err = invalid_type(describe(v), expected);
            return false;
        }
        return integer_from(n, out, err);
    }
    static bool read(TextReader& r, I& out) {
        Number n;
        if (!r.read_integer(n, expected)) return false;
        std::string err;
        // integer_from knows nothing of the position in the text, so its message goes through the
        // reader, whose result is passed on as the failure.
        if (!integer_from(n, out, err)) return r.shape_error_here(std::move(err));
        return true;
    }
    static void write(Sink& out, const I& v) {
        if constexpr (std::is_same_v<I, usize>)
            write_u64(out, v.value);
        else if constexpr (std::is_signed_v<I>)
            write_i64(out, v);
        else
            write_u64(out, v);
    }
};

// bool is left out because it has its own codec below. char has none, so a char member doesn't
// compile, while std::int8_t is a different type and is handled as the number i8.
template <class I>
struct Codec<I,
             std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>>
    : IntegerCodec<I> {};
template <>
struct Codec<usize> : IntegerCodec<usize> {};

template <class F>
struct FloatCodec {
    static constexpr std::string_view expected = sizeof(F) == 4 ? "f32" : "f64";
    static bool read(const Value& v, F& out, std::string& err) {
        if (!v.is_number()) {
            err = invalid_type(describe(v), expected);
            return false;
        }
        // Any kind of number is accepted and may lose precision: 9007199254740993 (2^53 + 1)
        // becomes 9007199254740992 as a double, and a float keeps fewer digits still.
        out = static_cast<F>(v.to_f64());
        return true;
    }
    static bool read(TextReader& r, F& out) {
        Number n;
        // Despite its name, read_integer hands back whatever kind of Number was read, F64
        // included; integer_from has a case for that kind too.
        if (!r.read_integer(n, expected)) return false;
        out = static_cast<F>(n.to_f64());
        return true;
    }
    static void write(Sink& out, const F& v) {
        if constexpr (sizeof(F) == 4)
            write_f32(out, v);
        else
            write_f64(out, v);
    }
};
template <>
struct Codec<float> : FloatCodec<float> {};
template <>
struct Codec<double> : FloatCodec<double> {};

// ---- scalars and raw values ------------------------------------------------------------------

template <>
struct Codec<bool> {
    static constexpr std::string_view expected = "a boolean";
    static bool read(const Value& v, bool& out, std::string& err) {
        // No conversion is tried: the number 1 and the string "true" are both refused.
        if (!v.is_bool()) {
            err = invalid_type(describe(v), expected);
            return false;
        }
        out = v.as_bool();
        return true;
    }
    static bool read(TextReader& r, bool& out) { return r.read_bool(out); }
    static void write(Sink& out, const bool& v) {
        out.put(v ? std::string_view("true") : std::string_view("false"));
    }
};

template <>
struct Codec<std::string> {
    static constexpr std::string_view expected = "a string";
    static bool read(const Value& v, std::string& out, std::string& err) {
        if (!v.is_string()) {
            err = invalid_type(describe(v), expected);
            return false;
        }
        out = v.as_string();
        return true;
    }
    static bool read(TextReader& r, std::string& out) { return r.read_string(out); }
    static void write(Sink& out, const std::string& v) { write_string(out, v); }
};

template <>
struct Codec<Value> {
    // Takes a value of any type, so this form can't fail and leaves the error text alone.
    static bool read(const Value& v, Value& out, std::string&) {
        out = v;
        return true;
    }
    static bool read(TextReader& r, Value& out) { return r.read_value(out); }
    static void write(Sink& out, const Value& v) { write_value(out, v); }
};

template <class T>
struct Codec<std::optional<T>> {
    static bool read(const Value& v, std::optional<T>& out, std::string& err) {
        // Null is settled here and never reaches T's codec. With nested optionals it is therefore
        // the outer one that becomes none.
        if (v.is_null()) {
            out.reset();
            return true;
        }
        // T is default-constructed and then read in place. If that read fails, the optional stays
        // engaged with whatever was read so far.
        out.emplace();
        return Codec<T>::read(v, *out, err);
    }
    static bool read(TextReader& r, std::optional<T>& out) {
        bool is_null = false;
        if (!r.read_null_if_present(is_null)) return false;
        if (is_null) {
            out.reset();
            return true;
        }
        out.emplace();
        return Codec<T>::read(r, *out);
    }
    static void write(Sink& out, const std::optional<T>& v) {
        if (v)
            Codec<T>::write(out, *v);
        else
            out.put("null");
    }
};

// ---- containers ------------------------------------------------------------------------------

template <class T>
struct Codec<std::vector<T>> {
    static constexpr std::string_view expected = "a sequence";
    static bool read(const Value& v, std::vector<T>& out, std::string& err) {
        if (!v.is_array()) {
            err = invalid_type(describe(v), expected);
            return false;
        }
        const Array& items = v.as_array();
        out.clear();
        out.reserve(items.size());
        for (const Value& item : items) {
            // Each element is read straight into its place, so a failure leaves the bad element
            // last. Codecs take a plain reference, which is why std::vector<bool>, whose back()
            // gives a proxy, can't be read this way.
            out.emplace_back();
            if (!Codec<T>::read(item, out.back(), err)) return false;
        }
        return true;
    }
    static bool read(TextReader& r, std::vector<T>& out) {
        // Cleared before reading, so elements from an earlier use of `out` don't mix with the new
        // ones.
        out.clear();
        return r.read_sequence(expected, [&](TextReader& rr) {
            out.emplace_back();
            return Codec<T>::read(rr, out.back());
        });
    }
    static void write(Sink& out, const std::vector<T>& v) {
        out.put('[');
        bool first = true;
        for (const T& item : v) {
            if (!first) out.put(',');
            first = false;
            Codec<T>::write(out, item);
        }
        out.put(']');
    }
};

// One codec for every map type with string keys. T must be default-constructible, because each
// value is read into a local before it is stored.
template <class M>
struct MapCodec {
    using T = typename M::mapped_type;
    static constexpr std::string_view expected = "a map";
    static bool read(const Value& v, M& out, std::string& err) {
        if (!v.is_object()) {
            err = invalid_type(describe(v), expected);
            return false;
        }
        out.clear();
        for (const Member& m : v.as_object()) {
            T item{};
            if (!Codec<T>::read(m.value, item, err)) return false;
            // Stored only after a complete read, so a failed value adds no entry. When a key comes
            // up again the last value wins.
            out.insert_or_assign(m.key, std::move(item));
        }
        return true;
    }
    static bool read(TextReader& r, M& out) {
        out.clear();
        // The key arrives as an owned string, so it stays valid while the value behind it is read.
        // {"a":1,"a":2} ends up as a single entry holding 2.
        return r.read_map(expected, [&](TextReader& rr, std::string key) {
            T item{};
            if (!Codec<T>::read(rr, item)) return false;
            out.insert_or_assign(std::move(key), std::move(item));
            return true;
        });
    }
    static void write(Sink& out, const M& v) {
        out.put('{');
        bool first = true;
        // Members are written in the container's own order: sorted by key for std::map,
        // unspecified for std::unordered_map, whose output may thus differ between equal maps.
        for (const auto& [key, item] : v) {
            write_key(out, key, !first);
            first = false;
            Codec<T>::write(out, item);
        }
        out.put('}');
    }
};

template <class T>
struct Codec<std::map<std::string, T>> : MapCodec<std::map<std::string, T>> {};
// The comparator is part of the map's type, so maps with std::less<> need a specialisation of
// their own.
template <class T>
struct Codec<std::map<std::string, T, std::less<>>> : MapCodec<std::map<std::string, T, std::less<>>> {};
template <class T>
struct Codec<std::unordered_map<std::string, T>> : MapCodec<std::unordered_map<std::string, T>> {};

}  // namespace detail
}  // namespace velmoran::json
