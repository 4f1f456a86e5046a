// value.h: a parsed JSON value. Objects hold their members in ascending byte order of their keys, one
// member per key; integers stay exact as u64 (non-negative) or i64 (negative), other numbers are f64.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velmoran::json {

class Value;
struct Member;

using Array = std::vector<Value>;

// Members sorted by key (plain byte comparison, never a locale), keys unique.
class Object {
public:
    Object() = default;
    Object(std::initializer_list<Member> members);

    // Builds an object from members in any order; when a key repeats, the last one wins.
    static Object from_unsorted(std::vector<Member> members);
    // The same for the members from `start` to the end of `members`, which are moved out and erased
    // (parsers collect the members of nested objects on one stack).
    static Object from_range(std::vector<Member>& members, std::size_t start);

    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Inserts the member, or replaces the value of an existing key.
    void set(std::string key, Value value);
    bool erase(std::string_view key);

    // Defined below Member: clang instantiates these at once and needs the complete type.
    std::size_t size() const;
    bool empty() const;
    auto begin() const;
    auto end() const;
    auto begin();
    auto end();

    bool operator==(const Object& other) const;

private:
    friend class Value;  // takes nested values apart without recursion when it is destroyed
    std::vector<Member> members_;
};

enum class Type : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class Value {
public:
    // The constructors are defined below Member, like Object's members.
    Value() noexcept;
    Value(std::nullptr_t) noexcept;
    Value(bool b) noexcept;
    // Integers keep the parser's rule: a non-negative integer is u64, a negative one i64.
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value(I i)
    noexcept;
    Value(double d) noexcept;
    Value(float f) noexcept;
    Value(std::string s) noexcept;
    Value(std::string_view s);
    Value(const char* s);
    Value(Array a) noexcept;
    Value(Object o) noexcept;

    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    // Values built by code can nest far deeper than the parser allows; containers are taken apart
    // with an explicit stack so that destroying one never recurses once per level.
    ~Value();

    Type type() const noexcept { return static_cast<Type>(v_.index()); }
    bool is_null() const noexcept { return type() == Type::Null; }
    bool is_bool() const noexcept { return type() == Type::Bool; }
    bool is_u64() const noexcept { return type() == Type::U64; }
    bool is_i64() const noexcept { return type() == Type::I64; }
    bool is_f64() const noexcept { return type() == Type::F64; }
    bool is_number() const noexcept { return is_u64() || is_i64() || is_f64(); }
    bool is_string() const noexcept { return type() == Type::String; }
    bool is_array() const noexcept { return type() == Type::Array; }
    bool is_object() const noexcept { return type() == Type::Object; }

    // Accessors: the caller has checked the type.
    bool as_bool() const { return std::get<bool>(v_); }
    std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
    std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
    double as_f64() const { return std::get<double>(v_); }
    // Any number as a double.
    double to_f64() const;
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    // The member `key` of an object, or nullptr (also when this is not an object).
    const Value* get(std::string_view key) const;

    bool operator==(const Value& other) const = default;

private:
    void release_children() noexcept;

    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

struct Member {
    std::string key;
    Value value;
    bool operator==(const Member&) const = default;
};

inline std::size_t Object::size() const {
    return members_.size();
}
inline bool Object::empty() const {
    return members_.empty();
}
inline auto Object::begin() const {
    return members_.begin();
}
inline auto Object::end() const {
    return members_.end();
}
inline auto Object::begin() {
    return members_.begin();
}
inline auto Object::end() {
    return members_.end();
}

inline Value::Value() noexcept = default;
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) noexcept : v_(b) {}
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value::Value(I i)
noexcept {
    if constexpr (std::is_signed_v<I>) {
        if (i < 0)
            v_ = static_cast<std::int64_t>(i);
        else
            v_ = static_cast<std::uint64_t>(i);
    } else {
        v_ = static_cast<std::uint64_t>(i);
    }
}
inline Value::Value(double d) noexcept : v_(d) {}
inline Value::Value(float f) noexcept : v_(static_cast<double>(f)) {}
inline Value::Value(std::string s) noexcept : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) noexcept : v_(std::move(a)) {}
inline Value::Value(Object o) noexcept : v_(std::move(o)) {}

inline Value::~Value() {
    if (type() >= Type::Array) release_children();
}

}  // namespace velmoran::json
