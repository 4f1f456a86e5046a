// zoo.h: records and enums of every supported shape, shared by the record tests and the record fuzzer.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "json/record.h"

namespace velmoran::zoo {

// A record with one field of each presence rule.
struct Point {
    // The only required field: without it the object form is refused, and an empty array has
    // length 0.
    std::int64_t a = 0;
    // May be missing, which gives "", but an explicit null is refused.
    std::string b;
    // May be missing or null in an object; in the array form its place must be filled.
    std::optional<std::int64_t> c;
    bool operator==(const Point&) const = default;
};

enum class Role { User, Assistant };

struct Status {
    // std::variant can be compared only if each of its alternatives can, so even an empty struct
    // needs this.
    bool operator==(const Status&) const = default;
};
struct Diff {
    std::string path;
    bool operator==(const Diff&) const = default;
};
// A plain enum with a unit, a struct and a newtype variant.
using GitOp = std::variant<Status, Diff, json::Value>;

struct List {
    bool operator==(const List&) const = default;
};
struct Add {
    std::string name;
    std::uint32_t count = 0;
    bool operator==(const Add&) const = default;
};
// An internally tagged enum (tag key "op").
using Op = std::variant<List, Add>;

// Puts an enum directly in a record, with both fields required.
struct Holder {
    Role kind = Role::User;
    std::string name;
    bool operator==(const Holder&) const = default;
};

// Every field type in one record.
struct Everything {
    std::string text;
    bool flag = false;
    std::uint8_t small = 0;
    std::uint16_t port = 0;
    std::uint32_t count = 0;
    std::uint64_t big = 0;
    // A type of its own, so that refusals can say usize where `big` says u64.
    json::usize size;
    std::int32_t delta = 0;
    std::int64_t id = 0;
    float ratio = 0;
    double weight = 0;
    std::vector<std::string> tags;
    std::map<std::string, std::int64_t> ordered;
    std::unordered_map<std::string, bool> unordered;
    std::optional<std::string> note;
    std::optional<std::vector<std::int64_t>> maybe_list;
    Point point;
    Role role = Role::User;
    // A default-constructed variant holds its first alternative, so `git` starts as Status and
    // `op` as List.
    GitOp git;
    Op op;
    json::Value raw;
    // After a round trip, a null held here cannot be told from none, because null reads as none.
    std::optional<json::Value> maybe_raw;
    // Compares member by member, so each field type needs its own equality. The round-trip test
    // relies on this.
    bool operator==(const Everything&) const = default;
};

}  // namespace velmoran::zoo

template <>
struct velmoran::json::Describe<velmoran::zoo::Point> {
    using P = velmoran::zoo::Point;
    // The order here decides the order of written keys, the positions in the array form and the "3
    // elements" named in refusals. Moving a field changes all three.
    static constexpr auto record = json::record<P>("Point", json::field("a", &P::a),
                                                   json::defaulted("b", &P::b), json::optional("c", &P::c));
};

template <>
struct velmoran::json::Describe<velmoran::zoo::Role> {
    using R = velmoran::zoo::Role;
    // The strings are the JSON forms: Role::Assistant is written as "assistant".
    static constexpr auto enumeration =
        json::enumeration<R>("Role", json::unit("user", R::User), json::unit("assistant", R::Assistant));
};

template <>
struct velmoran::json::Describe<velmoran::zoo::GitOp> {
    // The tag wraps the content: Diff{"p"} is written as `{"diff":{"path":"p"}}`. "Diff" is given
    // apart from the key "diff", as the struct's own name.
    static constexpr auto enumeration = json::enumeration<velmoran::zoo::GitOp>(
        "GitOp", json::unit<velmoran::zoo::Status>("status"),
        json::struct_variant<velmoran::zoo::Diff>("diff", "Diff",
                                                  json::field("path", &velmoran::zoo::Diff::path)),
        json::newtype<json::Value>("raw"));
};

template <>
struct velmoran::json::Describe<velmoran::zoo::Op> {
    using A = velmoran::zoo::Add;
    // Here the tag sits beside the fields instead of around them: Add{"n", 0} is written as
    // `{"op":"add","name":"n","count":0}`. `name` is required, and `count` may be left out when
    // reading.
    static constexpr auto enumeration =
        json::tagged<velmoran::zoo::Op>("Op", "op", json::unit<velmoran::zoo::List>("list"),
                                        json::struct_variant<A>("add", "Add", json::field("name", &A::name),
                                                                json::defaulted("count", &A::count)));
};

template <>
struct velmoran::json::Describe<velmoran::zoo::Holder> {
    using H = velmoran::zoo::Holder;
    // Neither field has a default, so the initial Role::User does not make `kind` optional in
    // JSON.
    static constexpr auto record =
        json::record<H>("Holder", json::field("kind", &H::kind), json::field("name", &H::name));
};

template <>
struct velmoran::json::Describe<velmoran::zoo::Everything> {
    using E = velmoran::zoo::Everything;
    // Each field is defaulted or optional, which lets tests give one key at a time. Two JSON keys
    // differ from their members: `maybeList` and `maybeRaw`. A defaulted field still refuses null
    // unless its own type takes it, as `raw` does.
    static constexpr auto record = json::record<E>(
        "Everything", json::defaulted("text", &E::text), json::defaulted("flag", &E::flag),
        json::defaulted("small", &E::small), json::defaulted("port", &E::port),
        json::defaulted("count", &E::count), json::defaulted("big", &E::big),
        json::defaulted("size", &E::size), json::defaulted("delta", &E::delta), json::defaulted("id", &E::id),
        json::defaulted("ratio", &E::ratio), json::defaulted("weight", &E::weight),
        json::defaulted("tags", &E::tags), json::defaulted("ordered", &E::ordered),
        json::defaulted("unordered", &E::unordered), json::optional("note", &E::note),
        json::optional("maybeList", &E::maybe_list), json::defaulted("point", &E::point),
        json::defaulted("role", &E::role), json::defaulted("git", &E::git), json::defaulted("op", &E::op),
        json::defaulted("raw", &E::raw), json::optional("maybeRaw", &E::maybe_raw));
};
