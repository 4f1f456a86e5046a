// describe.h: the descriptor vocabulary (json::record, json::field, json::enumeration, ...) and the
// readers and writers a descriptor gives its type. Included by record.h, which shows how to use it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/codec.h"
#include "json/sink.h"
#include "json/text_reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace velmoran::json {

// What a reader does when a field isn't there. The object form treats Optional and Defaulted
// alike, through set_default. In the array form only Defaulted elements may be missing at the end;
// an Optional one has to be present, if only as null.
enum class Presence : std::uint8_t {
    Required,   // the key (object form) or the element (array form) must be there
    Optional,   // missing key or null: none
    Defaulted,  // missing key, or an element past the end of the array form: the default
};

// Writing options of a field: leave the key out when the value is none / empty / matches a predicate.
struct OmitNone {};
inline constexpr OmitNone omit_none{};
struct OmitEmpty {};
inline constexpr OmitEmpty omit_empty{};
// The predicate is copied into the descriptor. For a descriptor that is a static constexpr member
// it must be usable in constant expressions, such as a lambda without captures.
template <class P>
struct OmitIf {
    P predicate;
};
template <class P>
constexpr OmitIf<P> omit_if(P predicate) {
    return OmitIf<P>{predicate};
}

namespace detail {

// Tells an omit option from a fallback value, so that defaulted(key, member, omit_empty) and
// defaulted(key, member, 5) reach different overloads.
template <class T>
struct is_omit_option : std::false_type {};
template <>
struct is_omit_option<OmitNone> : std::true_type {};
template <>
struct is_omit_option<OmitEmpty> : std::true_type {};
template <class P>
struct is_omit_option<OmitIf<P>> : std::true_type {};

// Stands for "no fallback given"; set_default then uses the empty value of the member's type.
struct NoDefault {};
enum class Omit : std::uint8_t { Never, None, Empty, If };

// One field of a record or struct variant: where it lives, when it may be missing and when it
// isn't written. All of it is plain data, so a descriptor can be a compile-time constant. T is the
// owning type, M the member's type, D the fallback's and P the predicate's.
template <class T, class M, class D, class P>
struct FieldSpec {
    using Owner = T;
    using Type = M;
    std::string_view key;
    M T::*member;
    Presence presence;
    // Kept in the type it was given, not as M: a string literal can thus be the default of a
    // std::string member and become a string only in set_default.
    D fallback;
    Omit omit;
    P predicate;

    // Overwrites the member with the fallback converted to M, or with M{} when there is none: 0,
    // false, an empty container or an empty optional. The test is made at compile time because M
    // can't in general be built from NoDefault.
    template <class Obj>
    void set_default(Obj& out) const {
        if constexpr (std::is_same_v<D, NoDefault>)
            out.*member = M{};
        else
            out.*member = M(fallback);
    }
    // Asked by write_fields before a member is written. The option is a run-time value, so every
    // case is compiled for every M; the inner compile-time tests keep out calls that M doesn't
    // support. An option that doesn't fit the type falls through to false, and the field is
    // written.
    template <class Obj>
    bool omitted(const Obj& in) const {
        const M& v = in.*member;
        switch (omit) {
            case Omit::Never:
                return false;
            case Omit::None:
                if constexpr (is_optional<M>::value) return !v.has_value();
                return false;
            case Omit::Empty:
                // Goes by empty() alone. An int or a std::optional has none, so omit_empty has no
                // effect on such a member.
                if constexpr (requires { v.empty(); }) return v.empty();
                return false;
            case Omit::If:
                if constexpr (std::is_invocable_r_v<bool, const P&, const M&>) return predicate(v);
                return false;
        }
        return false;
    }
};

// The overloads are picked by the option's type, and each takes at most one. A field given two
// omit options finds no overload and doesn't compile.
template <class T, class M, class D>
constexpr auto make_field(std::string_view key, M T::*member, Presence presence, D fallback) {
    return FieldSpec<T, M, D, std::nullptr_t>{key, member, presence, fallback, Omit::Never, nullptr};
}
template <class T, class M, class D>
constexpr auto make_field(std::string_view key, M T::*member, Presence presence, D fallback, OmitNone) {
    static_assert(is_optional<M>::value, "omit_none needs a std::optional member");
    return FieldSpec<T, M, D, std::nullptr_t>{key, member, presence, fallback, Omit::None, nullptr};
}
template <class T, class M, class D>
constexpr auto make_field(std::string_view key, M T::*member, Presence presence, D fallback, OmitEmpty) {
    return FieldSpec<T, M, D, std::nullptr_t>{key, member, presence, fallback, Omit::Empty, nullptr};
}
template <class T, class M, class D, class P>
constexpr auto make_field(std::string_view key, M T::*member, Presence presence, D fallback, OmitIf<P> o) {
    return FieldSpec<T, M, D, P>{key, member, presence, fallback, Omit::If, o.predicate};
}

}  // namespace detail

// A field read by its type; a std::optional member makes it optional (missing or null: none).
template <class T, class M, class... Opts>
constexpr auto field(std::string_view key, M T::*member, Opts... opts) {
    // The presence follows from the member's type alone, so turning a member into a std::optional
    // also turns its key from required into optional.
    constexpr Presence p = detail::is_optional<M>::value ? Presence::Optional : Presence::Required;
    return detail::make_field(key, member, p, detail::NoDefault{}, opts...);
}

// An optional field (the member is a std::optional): a missing key or null gives none.
template <class T, class M, class... Opts>
constexpr auto optional(std::string_view key, M T::*member, Opts... opts) {
    static_assert(detail::is_optional<M>::value, "json::optional needs a std::optional member");
    return detail::make_field(key, member, Presence::Optional, detail::NoDefault{}, opts...);
}

// A defaulted field: a missing key gives the empty value of the type (M{}) ...
template <class T, class M, class... Opts>
constexpr auto defaulted(std::string_view key, M T::*member, Opts... opts) {
    return detail::make_field(key, member, Presence::Defaulted, detail::NoDefault{}, opts...);
}
// ... or the value given here (anything M can be built from).
template <class T, class M, class D, class... Opts>
requires(!detail::is_omit_option<D>::value) constexpr auto defaulted(std::string_view key, M T::*member,
                                                                     D fallback, Opts... opts) {
    // The constraint above keeps an omit option from being taken as the fallback: defaulted(key,
    // member, omit_none) belongs to the other overload.
    return detail::make_field(key, member, Presence::Defaulted, fallback, opts...);
}

namespace detail {

// What record() builds. The order of the tuple is the order in which members are written and the
// position of each element in the array form, so moving a field changes how arrays are read. The
// names are views and need storage that lasts, such as literals.
template <class T, class... F>
struct RecordSpec {
    std::string_view name;
    std::tuple<F...> fields;
};

// How a record is named in refusal texts: "struct X", or "struct variant E::V" for a variant.
struct RecordName {
    std::string_view enum_name;  // empty for a plain record
    std::string_view name;
    std::string expected() const;
    std::string expected_with(std::size_t fields) const;  // "... with 1 element" / "with N elements"
};

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// What follows "invalid length N, expected" when a tagged variant's array holds too many elements.
std::string elements_in_sequence(std::size_t n);
std::string unknown_variant(std::string_view name, const std::string_view* texts, std::size_t count);

// The largest std::size_t, which no tuple index reaches. find_field and find_variant return it for
// an unknown text, and callers must test for it before they use the index.
constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

template <class... F>
std::size_t find_field(const std::tuple<F...>& fields, std::string_view key) {
    // Compares the key with each field in declared order, exactly and with case. The fold stops at
    // the first match: with fields "id" and "name", "name" gives 1 and "Name" gives kNoField.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        std::size_t found = kNoField;
        (void)((std::get<I>(fields).key == key ? (found = I, true) : false) || ...);
        return found;
    }
    (std::index_sequence_for<F...>{});
}

// Calls fn(field) for the field at `index`; returns what fn returned.
template <class Tuple, class Fn>
bool with_field(const Tuple& fields, std::size_t index, Fn&& fn) {
    // Turns a run-time index into a typed access: every position is compared with `index`, and
    // only the match calls fn. Since fn is compiled for every element, its body must be valid for
    // all of them. An index outside the tuple calls nothing and gives false.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        // Kept apart from the fold's own value: the fold has to stop at the match even when fn
        // returned false there.
        bool result = false;
        (void)((I == index ? (result = fn(std::get<I>(fields)), true) : false) || ...);
        return result;
    }
    (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Calls fn(field) for each field in declared order while it returns true.
template <class Tuple, class Fn>
bool each_field(const Tuple& fields, Fn&& fn) {
    // Stops at the first field for which fn returns false. An empty tuple gives true, so a record
    // without fields passes every step built on this.
    return std::apply([&](const auto&... f) { return (fn(f) && ...); }, fields);
}

// Fields that did not occur: the first required one is refused, the others take none or their default.
template <class Obj, class... F>
bool settle_missing(const std::tuple<F...>& fields, const bool* seen, Obj& out, std::string& err) {
    std::size_t i = 0;
    return each_field(fields, [&](const auto& f) {
        // The counter moves on for every field, seen or not, so that it stays in step with the
        // flags, which are kept in declared order.
        if (seen[i++]) return true;
        switch (f.presence) {
            case Presence::Required:
                err = missing_field(f.key);
                return false;
            case Presence::Optional:
            case Presence::Defaulted:
                f.set_default(out);
                return true;
        }
        return true;
    });
}

// ---- records from parsed values --------------------------------------------------------------

// The object form over members in the order given. `skip` is a tag key that is not a field;
// `duplicates` refuses a field met twice (members held from text keep their repeats).
template <class Obj, class It, class... F>
bool read_object_fields(const std::tuple<F...>& fields, It begin, It end, std::string_view skip,
                        bool duplicates, Obj& out, std::string& err) {
    // One flag more than there are fields, so the array isn't of size zero for a record without
    // fields.
    std::array<bool, sizeof...(F) + 1> seen{};
    for (It it = begin; it != end; ++it) {
        const Member& m = *it;
        const std::size_t index = find_field(fields, m.key);
        // Unknown keys are ignored. A member with the tag's key is passed over even if a field has
        // the same key; that field then counts as missing and is settled at the end.
        if (index == kNoField || (!skip.empty() && m.key == skip)) continue;
        if (seen[index]) {
            // Without `duplicates` the first occurrence counts and later ones are dropped unread,
            // so a badly typed repeat causes no refusal.
            if (!duplicates) continue;
            err = duplicate_field(m.key);
            return false;
        }
        seen[index] = true;
        if (!with_field(fields, index, [&](const auto& f) {
                return Codec<typename std::decay_t<decltype(f)>::Type>::read(m.value, out.*f.member, err);
            }))
            return false;
    }
    return settle_missing(fields, seen.data(), out, err);
}

// Chooses only the wording of the refusal when there are too many elements; the reading itself is
// the same for both.
enum class ExtraElements : std::uint8_t {
    FewerInArray,  // a record read from a parsed array
    InSequence,    // the fields of a tagged variant given after its tag
};

template <class Obj, class... F>
bool read_array_fields(const std::tuple<F...>& fields, const RecordName& name, const Value* items,
                       std::size_t count, ExtraElements extra, Obj& out, std::string& err) {
    constexpr std::size_t n = sizeof...(F);
    std::size_t i = 0;
    bool ok = each_field(fields, [&](const auto& f) {
        const std::size_t at = i++;
        // Elements match fields by position. With three fields and two elements, the third field
        // takes its default if it is Defaulted and is refused otherwise. The test also keeps
        // `items` untouched when the count is zero.
        if (at < count)
            return Codec<typename std::decay_t<decltype(f)>::Type>::read(items[at], out.*f.member, err);
        if (f.presence == Presence::Defaulted) {
            f.set_default(out);
            return true;
        }
        // Reports the position of the missing field, which can be above the real count. For fields
        // a, b (Defaulted) and c (Required) with one element, b takes its default and c is refused
        // with length 2.
        err = invalid_length(at, name.expected_with(n));
        return false;
    });
    if (!ok) return false;
    // Surplus elements are looked at only after all fields were read, so a badly typed element
    // within the first n is refused before the length is.
    if (count > n) {
        err = invalid_length(count, extra == ExtraElements::FewerInArray
                                        ? std::string("fewer elements in array")
                                        : elements_in_sequence(n));
        return false;
    }
    return true;
}

template <class Obj, class... F>
bool read_record_value(const std::tuple<F...>& fields, const RecordName& name, const Value& v, Obj& out,
                       std::string& err) {
    // An object is matched by key and an array by position; anything else is refused under the
    // record's name. Repeated keys are tolerated here, unlike in read_record_text.
    if (v.is_object()) {
        const Object& o = v.as_object();
        return read_object_fields(fields, o.begin(), o.end(), {}, false, out, err);
    }
    if (v.is_array()) {
        const Array& a = v.as_array();
        return read_array_fields(fields, name, a.data(), a.size(), ExtraElements::FewerInArray, out, err);
    }
    err = invalid_type(describe(v), name.expected());
    return false;
}

// ---- records from text -----------------------------------------------------------------------

template <class Obj, class... F>
bool read_record_text(const std::tuple<F...>& fields, const RecordName& name, TextReader& r, Obj& out) {
    constexpr std::size_t n = sizeof...(F);
    // The array form, handed to read_struct as a callback. It follows the rules of
    // read_array_fields, but elements are read as they come, since their number isn't known
    // beforehand. It asks for nothing beyond the last field.
    auto seq = [&](TextReader& rr) {
        bool first = true;
        bool has = true;
        std::size_t i = 0;
        return each_field(fields, [&](const auto& f) {
            const std::size_t at = i++;
            // Once `has` is false the reader isn't asked again; the remaining fields go straight
            // to their default or to the refusal.
            if (has && !rr.has_next_element(first, has)) return false;
            if (has) return Codec<typename std::decay_t<decltype(f)>::Type>::read(rr, out.*f.member);
            if (f.presence == Presence::Defaulted) {
                f.set_default(out);
                return true;
            }
            return rr.shape_error(invalid_length(at, name.expected_with(n)));
        });
    };
    // The object form: members are read in text order straight into their fields, with nothing
    // held back. Which ones occurred is kept in `seen`, and settle_missing deals with the rest
    // after the last member.
    auto map = [&](TextReader& rr) {
        std::array<bool, sizeof...(F) + 1> seen{};
        bool first = true;
        while (true) {
            bool has = false;
            std::string_view key;
            if (!rr.next_key(first, key, has)) return false;
            if (!has) break;
            const std::size_t index = find_field(fields, key);
            if (index == kNoField) {
                // The value of an unknown key still has to be read past, or the next call of
                // next_key would start in the middle of it.
                if (!rr.colon() || !rr.skip_value()) return false;
                continue;
            }
            // The reference refuses a repeated field as soon as its key is read, before the colon.
            if (seen[index]) return rr.shape_error(duplicate_field(key));
            seen[index] = true;
            if (!rr.colon()) return false;
            if (!with_field(fields, index, [&](const auto& f) {
                    return Codec<typename std::decay_t<decltype(f)>::Type>::read(rr, out.*f.member);
                }))
                return false;
        }
        std::string err;
        if (!settle_missing(fields, seen.data(), out, err)) return rr.shape_error(std::move(err));
        return true;
    };
    // The name is passed as a function, so the text needn't be built unless a refusal asks for it.
    // read_struct gets both forms and runs the one the input calls for.
    return r.read_struct([&] { return name.expected(); }, seq, map);
}

// ---- writing ---------------------------------------------------------------------------------

// Writes the members of a record (no braces); `first` says whether a member was written before.
template <class Obj, class... F>
void write_fields(Sink& out, const std::tuple<F...>& fields, const Obj& in, bool first) {
    each_field(fields, [&](const auto& f) {
        // An omitted field leaves `first` as it was, so no stray comma appears: with b omitted, a,
        // b and c come out as "a":1,"c":3. Returning true keeps each_field going to the last
        // field.
        if (f.omitted(in)) return true;
        write_key(out, f.key, !first);
        first = false;
        Codec<typename std::decay_t<decltype(f)>::Type>::write(out, in.*f.member);
        return true;
    });
}

// True once Describe<T> has a member `record`; the general Describe is empty, so types without a
// description don't match. The specialisation must be visible before Codec<T> is first used.
template <class T>
concept HasRecord = requires {
    Describe<T>::record;
};

// Connects a described record to the generic readers and the writer. A type whose Describe had
// both `record` and `enumeration` would match this and the enum codec below, and the compiler
// would refuse it as ambiguous.
template <class T>
struct Codec<T, std::enable_if_t<HasRecord<T>>> {
    static const auto& spec() { return Describe<T>::record; }
    static RecordName name() { return RecordName{{}, spec().name}; }
    static bool read(const Value& v, T& out, std::string& err) {
        return read_record_value(spec().fields, name(), v, out, err);
    }
    static bool read(TextReader& r, T& out) { return read_record_text(spec().fields, name(), r, out); }
    static void write(Sink& out, const T& v) {
        out.put('{');
        write_fields(out, spec().fields, v, true);
        out.put('}');
    }
};

}  // namespace detail

template <class T, class... F>
constexpr detail::RecordSpec<T, F...> record(std::string_view name, F... fields) {
    return detail::RecordSpec<T, F...>{name, std::tuple<F...>(fields...)};
}

// ---- enums -----------------------------------------------------------------------------------

namespace detail {

// What a variant carries. Each spec holds it as a compile-time constant, so readers and writer
// compile only the branch that fits and never touch members a spec lacks.
enum class VariantKind : std::uint8_t { Unit, Newtype, Struct };

// A value of a C++ enum.
template <class E>
struct EnumValueSpec {
    static constexpr VariantKind kind = VariantKind::Unit;
    std::string_view text;
    E value;
    bool active(const E& e) const { return e == value; }
    void select(E& e) const { e = value; }
};

// An alternative of a std::variant that carries nothing.
template <class Alt>
struct UnitSpec {
    // The alternative is found by its type, so Alt must occur exactly once in the std::variant; a
    // repeated type doesn't compile. The same goes for the two specs below.
    static constexpr VariantKind kind = VariantKind::Unit;
    std::string_view text;
    template <class V>
    bool active(const V& v) const {
        return std::holds_alternative<Alt>(v);
    }
    template <class V>
    void select(V& v) const {
        v.template emplace<Alt>();
    }
};

// An alternative of a std::variant that carries one value of its own type.
template <class Alt>
struct NewtypeSpec {
    // select makes Alt the active alternative and returns the fresh object for its codec to fill.
    // What the variant held before is gone by then, even if the content is refused afterwards.
    static constexpr VariantKind kind = VariantKind::Newtype;
    using Content = Alt;
    std::string_view text;
    template <class V>
    bool active(const V& v) const {
        return std::holds_alternative<Alt>(v);
    }
    template <class V>
    Alt& select(V& v) const {
        return v.template emplace<Alt>();
    }
};

// An alternative of a std::variant whose fields are read like a record's.
template <class Alt, class... F>
struct StructSpec {
    // `text` is what stands in the JSON, while `name` appears only in refusals. Renaming the first
    // changes the format; renaming the second changes only messages.
    static constexpr VariantKind kind = VariantKind::Struct;
    using Content = Alt;
    std::string_view text;
    std::string_view name;  // the declared name in "struct variant E::Name"
    std::tuple<F...> fields;
    template <class V>
    bool active(const V& v) const {
        return std::holds_alternative<Alt>(v);
    }
    template <class V>
    Alt& select(V& v) const {
        return v.template emplace<Alt>();
    }
};

template <class E, bool Tagged, class... V>
struct EnumSpec {
    // Known at compile time, so the codec can choose its reader without compiling the other one.
    static constexpr bool tagged = Tagged;
    std::string_view name;
    std::string_view tag;  // the tag key of the tagged form
    std::tuple<V...> variants;
};

template <class... V>
std::size_t find_variant(const std::tuple<V...>& variants, std::string_view text) {
    // The same first-match search as find_field, over the variants' texts. Where two variants
    // share a text, only the first can be read.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        std::size_t found = kNoField;
        (void)((std::get<I>(variants).text == text ? (found = I, true) : false) || ...);
        return found;
    }
    (std::index_sequence_for<V...>{});
}

template <class... V>
std::string unknown_variant_of(const std::tuple<V...>& variants, std::string_view text) {
    return std::apply(
        [&](const auto&... v) {
            // The empty extra entry keeps the array from having size zero when there are no
            // variants. The count passed on leaves it out, so it isn't listed in the message.
            const std::string_view texts[] = {v.text..., {}};
            return unknown_variant(text, texts, sizeof...(V));
        },
        variants);
}

template <class E, bool Tagged, class... V>
bool read_plain_value(const EnumSpec<E, Tagged, V...>& spec, const Value& v, E& out, std::string& err) {
    const std::string* text = nullptr;
    // Null means the bare string form. The object form always sets it, even for {"off":null},
    // where it points to a null value; the branches below rely on that difference.
    const Value* content = nullptr;
    if (v.is_string()) {
        text = &v.as_string();
    } else if (v.is_object()) {
        const Object& o = v.as_object();
        // The object form names the variant by its only key, so {} and {"a":1,"b":2} are refused
        // before any text is looked up.
        if (o.size() != 1) {
            err = invalid_value("map", "map with a single key");
            return false;
        }
        text = &o.begin()->key;
        content = &o.begin()->value;
    } else {
        err = invalid_type(describe(v), "string or map");
        return false;
    }
    const std::size_t index = find_variant(spec.variants, *text);
    if (index == kNoField) {
        err = unknown_variant_of(spec.variants, *text);
        return false;
    }
    return with_field(spec.variants, index, [&](const auto& variant) {
        using S = std::decay_t<decltype(variant)>;
        if constexpr (S::kind == VariantKind::Unit) {
            // A variant without content may be written as "off" or as {"off":null}; any other
            // content is refused.
            if (content && !content->is_null()) {
                err = invalid_type(describe(*content), "unit");
                return false;
            }
            variant.select(out);
            return true;
        } else if constexpr (S::kind == VariantKind::Newtype) {
            if (!content) {
                err = invalid_type("unit variant", "newtype variant");
                return false;
            }
            return Codec<typename S::Content>::read(*content, variant.select(out), err);
        } else {
            if (!content) {
                err = invalid_type("unit variant", "struct variant");
                return false;
            }
            // Checked here so that the refusal says "struct variant"; read_record_value would name
            // the record instead.
            if (!content->is_object() && !content->is_array()) {
                err = invalid_type(describe(*content), "struct variant");
                return false;
            }
            auto& alt = variant.select(out);
            return read_record_value(variant.fields, RecordName{spec.name, variant.name}, *content, alt, err);
        }
    });
}

template <class E, bool Tagged, class... V>
bool read_tagged_value(const EnumSpec<E, Tagged, V...>& spec, const Value& v, E& out, std::string& err) {
    const Value* tag = nullptr;
    const Value* rest = nullptr;
    std::size_t rest_count = 0;
    if (v.is_object()) {
        // A missing key leaves the pointer null, as an empty array does below, so both end in the
        // same refusal for the missing tag.
        tag = v.as_object().find(spec.tag);
    } else if (v.is_array()) {
        const Array& a = v.as_array();
        if (!a.empty()) {
            // The first element is the tag and the fields follow. ["circle",3] gives the tag
            // "circle" and one element in `rest`; ["off"] gives none.
            tag = a.data();
            rest = a.data() + 1;
            rest_count = a.size() - 1;
        }
    } else {
        err = invalid_type(describe(v), "internally tagged enum " + std::string(spec.name));
        return false;
    }
    if (!tag) {
        err = missing_field(spec.tag);
        return false;
    }
    if (!tag->is_string()) {
        err = invalid_type(describe(*tag), "variant identifier");
        return false;
    }
    const std::size_t index = find_variant(spec.variants, tag->as_string());
    if (index == kNoField) {
        err = unknown_variant_of(spec.variants, tag->as_string());
        return false;
    }
    return with_field(spec.variants, index, [&](const auto& variant) {
        using S = std::decay_t<decltype(variant)>;
        static_assert(S::kind != VariantKind::Newtype, "a tagged enum has unit and struct variants");
        if constexpr (S::kind == VariantKind::Unit) {
            // The other members or elements are ignored, so with the tag key "kind",
            // {"kind":"off","x":1} is read as plain "off".
            variant.select(out);
            return true;
        } else {
            auto& alt = variant.select(out);
            if (v.is_object()) {
                const Object& o = v.as_object();
                // The whole object is passed on, tag included, so the tag's key goes along as the
                // one to skip. Repeated fields keep their first value here.
                return read_object_fields(variant.fields, o.begin(), o.end(), spec.tag, false, alt, err);
            }
            return read_array_fields(variant.fields, RecordName{spec.name, variant.name}, rest, rest_count,
                                     ExtraElements::InSequence, alt, err);
        }
    });
}

template <class E, bool Tagged, class... V>
bool read_plain_text(const EnumSpec<E, Tagged, V...>& spec, TextReader& r, E& out) {
    // Looks at the next character without taking it, so the branch that fits can read the value
    // from its start. A negative result means the text has ended.
    const int c = r.peek_ws();
    if (c == '{') {
        // Counted as one level of nesting and may be refused. The matching leave comes once the
        // content was read; after a failure the read is given up.
        if (!r.enter()) return false;
        r.eat();
        std::string_view text;
        if (!r.read_identifier(text, "variant identifier")) return false;
        const std::size_t index = find_variant(spec.variants, text);
        if (index == kNoField) return r.shape_error_here(unknown_variant_of(spec.variants, text));
        if (!r.colon()) return false;
        const bool ok = with_field(spec.variants, index, [&](const auto& variant) {
            using S = std::decay_t<decltype(variant)>;
            if constexpr (S::kind == VariantKind::Unit) {
                if (!r.read_unit()) return false;
                variant.select(out);
                return true;
            } else if constexpr (S::kind == VariantKind::Newtype) {
                return Codec<typename S::Content>::read(r, variant.select(out));
            } else {
                auto& alt = variant.select(out);
                return read_record_text(variant.fields, RecordName{spec.name, variant.name}, r, alt);
            }
        });
        if (!ok) return false;
        r.leave();
        // Only one member is allowed, so a closing brace must follow at once. In {"a":1,"b":2} the
        // comma meets "expected value", where read_plain_value speaks of a map with a single key.
        const int end = r.peek_ws();
        if (end == '}') {
            r.eat();
            return true;
        }
        return r.error(end < 0 ? "EOF while parsing an object" : "expected value");
    }
    if (c == '"') {
        std::string_view text;
        if (!r.read_identifier(text, "variant identifier")) return false;
        const std::size_t index = find_variant(spec.variants, text);
        if (index == kNoField) return r.shape_error_here(unknown_variant_of(spec.variants, text));
        return with_field(spec.variants, index, [&](const auto& variant) {
            using S = std::decay_t<decltype(variant)>;
            // The bare string form carries no content, so only a unit variant can be chosen this
            // way.
            if constexpr (S::kind == VariantKind::Unit) {
                variant.select(out);
                return true;
            } else if constexpr (S::kind == VariantKind::Newtype) {
                return r.shape_error(invalid_type("unit variant", "newtype variant"));
            } else {
                return r.shape_error(invalid_type("unit variant", "struct variant"));
            }
        });
    }
    return r.peek_error(c < 0 ? "EOF while parsing a value" : "expected value");
}

template <class E, bool Tagged, class... V>
bool read_tagged_text(const EnumSpec<E, Tagged, V...>& spec, TextReader& r, E& out) {
    std::size_t index = kNoField;
    // The tag may come after the fields, and until it is known their types aren't either. The
    // other members are therefore held as plain values and read into the variant at the end.
    std::vector<Member> members;  // object form: the members other than the tag, in text order
    std::vector<Value> rest;      // array form: the elements after the tag
    bool array_form = false;
    // Used by both forms. It sets `index`, and an unknown text is refused right here, before the
    // rest of the value is read.
    auto read_tag = [&](TextReader& rr) {
        std::string_view text;
        if (!rr.read_identifier(text, "variant identifier")) return false;
        index = find_variant(spec.variants, text);
        if (index == kNoField) return rr.shape_error_here(unknown_variant_of(spec.variants, text));
        return true;
    };
    auto map = [&](TextReader& rr) {
        bool first = true;
        bool have_tag = false;
        while (true) {
            bool has = false;
            std::string_view key;
            if (!rr.next_key(first, key, has)) return false;
            if (!has) break;
            if (key == spec.tag) {
                if (have_tag) return rr.shape_error(duplicate_field(spec.tag));
                have_tag = true;
                if (!rr.colon() || !read_tag(rr)) return false;
                continue;
            }
            // The key is copied because `key` is only a view and the reader moves on. Repeats are
            // held as well, so that read_object_fields can refuse them later.
            members.push_back(Member{std::string(key), Value()});
            if (!rr.colon() || !rr.read_value(members.back().value)) return false;
        }
        if (!have_tag) return rr.shape_error(missing_field(spec.tag));
        return true;
    };
    auto seq = [&](TextReader& rr) {
        array_form = true;
        bool first = true;
        bool has = false;
        if (!rr.has_next_element(first, has)) return false;
        if (!has) return rr.shape_error(missing_field(spec.tag));
        if (!read_tag(rr)) return false;
        // `first` was updated by the call that found the tag, so this loop goes on behind it and
        // isn't at the start of the array again.
        while (true) {
            if (!rr.has_next_element(first, has)) return false;
            if (!has) return true;
            rest.emplace_back();
            if (!rr.read_value(rest.back())) return false;
        }
    };
    if (!r.read_struct([&] { return "internally tagged enum " + std::string(spec.name); }, seq, map))
        return false;
    // The variant is read from the held members after the whole value: its refusals carry no
    // position of their own, the enclosing reader gives them one.
    std::string err;
    // The index is valid here: both callbacks return true only after read_tag has found a variant.
    const bool ok = with_field(spec.variants, index, [&](const auto& variant) {
        using S = std::decay_t<decltype(variant)>;
        static_assert(S::kind != VariantKind::Newtype, "a tagged enum has unit and struct variants");
        if constexpr (S::kind == VariantKind::Unit) {
            variant.select(out);
            return true;
        } else {
            auto& alt = variant.select(out);
            // No key to skip, since the tag never went into `members`. Repeated fields are
            // refused, unlike in read_tagged_value, which keeps the first.
            if (!array_form)
                return read_object_fields(variant.fields, members.begin(), members.end(), {}, true, alt, err);
            return read_array_fields(variant.fields, RecordName{spec.name, variant.name}, rest.data(),
                                     rest.size(), ExtraElements::InSequence, alt, err);
        }
    });
    if (!ok) return r.shape_error(std::move(err));
    return true;
}

template <class E, bool Tagged, class... V>
void write_enum(Sink& out, const EnumSpec<E, Tagged, V...>& spec, const E& in) {
    bool written = false;
    std::apply(
        [&](const auto&... variant) {
            auto one = [&](const auto& v) {
                using S = std::decay_t<decltype(v)>;
                // All variants are tried in declared order and the first active one is written. If
                // two texts stand for the same enum value, both can be read but only the first is
                // ever written.
                if (written || !v.active(in)) return;
                written = true;
                // The tag goes first and write_fields is told that a member precedes, so its first
                // field gets a comma: {"kind":"circle","r":3}. A unit variant is the tag alone.
                if constexpr (Tagged) {
                    out.put('{');
                    write_string(out, spec.tag);
                    out.put(':');
                    write_string(out, v.text);
                    if constexpr (S::kind == VariantKind::Struct)
                        write_fields(out, v.fields, std::get<typename S::Content>(in), false);
                    out.put('}');
                    return;
                }
                // The three plain shapes are "off" for a unit variant, {"raw":5} for one that
                // carries a value and {"circle":{"r":3}} for one with fields.
                if constexpr (S::kind == VariantKind::Unit) {
                    write_string(out, v.text);
                } else {
                    out.put('{');
                    write_string(out, v.text);
                    out.put(':');
                    if constexpr (S::kind == VariantKind::Newtype) {
                        Codec<typename S::Content>::write(out, std::get<typename S::Content>(in));
                    } else {
                        out.put('{');
                        write_fields(out, v.fields, std::get<typename S::Content>(in), true);
                        out.put('}');
                    }
                    out.put('}');
                }
            };
            (one(variant), ...);
        },
        spec.variants);
    // Reached when the value matches no listed variant, such as an enum value without a text.
    // Writing null keeps the surrounding JSON well formed.
    if (!written) out.put("null");
}

template <class T>
concept HasEnumeration = requires {
    Describe<T>::enumeration;
};

template <class T>
struct Codec<T, std::enable_if_t<HasEnumeration<T>>> {
    static const auto& spec() { return Describe<T>::enumeration; }
    static bool read(const Value& v, T& out, std::string& err) {
        // Must be a compile-time choice: the tagged readers assert that there is no newtype
        // variant, and with a plain `if` that would be checked for plain enums too.
        if constexpr (std::decay_t<decltype(spec())>::tagged)
            return read_tagged_value(spec(), v, out, err);
        else
            return read_plain_value(spec(), v, out, err);
    }
    static bool read(TextReader& r, T& out) {
        if constexpr (std::decay_t<decltype(spec())>::tagged)
            return read_tagged_text(spec(), r, out);
        else
            return read_plain_text(spec(), r, out);
    }
    static void write(Sink& out, const T& v) { write_enum(out, spec(), v); }
};

}  // namespace detail

// A plain enum: a unit variant is its text, a variant with content a one-key object.
template <class E, class... V>
constexpr detail::EnumSpec<E, false, V...> enumeration(std::string_view name, V... variants) {
    // The tag stays empty, as the plain readers and the plain branch of write_enum don't use it.
    return detail::EnumSpec<E, false, V...>{name, {}, std::tuple<V...>(variants...)};
}

// An internally tagged enum: an object whose `tag` key holds the variant's text next to its fields
// (or an array: the text, then the fields in declared order).
template <class E, class... V>
constexpr detail::EnumSpec<E, true, V...> tagged(std::string_view name, std::string_view tag, V... variants) {
    // Checked when the descriptor is built, so the error points at the description itself and not
    // at the first place that reads the type.
    static_assert(((V::kind != detail::VariantKind::Newtype) && ...),
                  "a tagged enum has unit and struct variants");
    return detail::EnumSpec<E, true, V...>{name, tag, std::tuple<V...>(variants...)};
}

// A value of a C++ enum and its text.
template <class E>
requires std::is_enum_v<E>
constexpr detail::EnumValueSpec<E> unit(std::string_view text, E value) {
    // Chosen when a value is passed along; the overload below has no value to infer from and needs
    // its alternative named, as in unit<Alt>("off").
    return detail::EnumValueSpec<E>{text, value};
}

// A std::variant alternative carrying nothing.
template <class Alt>
constexpr detail::UnitSpec<Alt> unit(std::string_view text) {
    return detail::UnitSpec<Alt>{text};
}

// A std::variant alternative carrying one value (a raw json::Value, a string, a record, ...).
template <class Alt>
constexpr detail::NewtypeSpec<Alt> newtype(std::string_view text) {
    return detail::NewtypeSpec<Alt>{text};
}

// A std::variant alternative with fields; `name` is the declared name shown in refusal texts.
template <class Alt, class... F>
constexpr detail::StructSpec<Alt, F...> struct_variant(std::string_view text, std::string_view name,
                                                       F... fields) {
    // As with record(), the order of the fields is also their order in the array form, where they
    // follow the tag.
    return detail::StructSpec<Alt, F...>{text, name, std::tuple<F...>(fields...)};
}

}  // namespace velmoran::json
