#include "json/value.h"

#include <algorithm>
#include <iterator>

namespace velmoran::json {

namespace {

std::string_view key_of(const Member& m) {
    return m.key;
}

// Byte order of two keys. Keys are mostly short and differ early, where looking at the bytes in
// place beats a call to memcmp.
bool key_less(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
}

// Objects up to this size are ordered with an insertion sort, and their key order is remembered.
constexpr std::size_t kSmallObject = 32;

// The indices of the n members at `first` in ascending key order, the last of equal keys only.
// Indices are ordered rather than members, so that each member is moved exactly once; the sort is
// stable, so equal keys stay in source order. Arrays of records repeat one key order, so the last
// order computed is kept and reused while the keys come in the same sequence.
const std::vector<std::uint32_t>& member_order(std::vector<Member>::iterator first, std::size_t n) {
    thread_local std::vector<std::string> last_keys;
    thread_local std::vector<std::uint32_t> last_order;
    if (n == last_keys.size()) {
        bool same = true;
        for (std::size_t i = 0; i < n && same; ++i)
            same = first[i].key == last_keys[i];
        if (same) return last_order;
    }
    std::uint32_t small[kSmallObject];
    std::vector<std::uint32_t> large;
    std::uint32_t* order = small;
    if (n > kSmallObject) {
        large.resize(n);
        order = large.data();
    }
    for (std::size_t i = 0; i < n; ++i)
        order[i] = static_cast<std::uint32_t>(i);
    auto less = [&](std::uint32_t a, std::uint32_t b) {
        return key_less(key_of(first[a]), key_of(first[b]));
    };
    if (n <= kSmallObject) {
        for (std::size_t i = 1; i < n; ++i) {
            const std::uint32_t v = order[i];
            std::size_t j = i;
            for (; j > 0 && less(v, order[j - 1]); --j)
                order[j] = order[j - 1];
            order[j] = v;
        }
    } else {
        std::stable_sort(order, order + n, less);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 < n && key_of(first[order[i + 1]]) == key_of(first[order[i]])) continue;
        order[kept++] = order[i];
    }
    // The remembered keys and order reuse their storage from one object to the next.
    last_order.assign(order, order + kept);
    if (n <= kSmallObject) {
        last_keys.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            last_keys[i] = first[i].key;
    } else {
        last_keys.clear();  // large objects are not remembered: comparing them would cost as much
    }
    return last_order;
}

}  // namespace

Object::Object(std::initializer_list<Member> members)
    : Object(from_unsorted(std::vector<Member>(members.begin(), members.end()))) {}

Object Object::from_unsorted(std::vector<Member> members) {
    return from_range(members, 0);
}

Object Object::from_range(std::vector<Member>& members, std::size_t start) {
    Object object;
    const auto first = members.begin() + static_cast<std::ptrdiff_t>(start);
    const std::size_t n = members.size() - start;
    bool ascending = true;
    for (std::size_t i = 1; i < n && ascending; ++i)
        ascending = key_less(key_of(first[i - 1]), key_of(first[i]));
    if (ascending) {
        // Parsed objects and objects built from sorted data are usually in order already.
        object.members_.assign(std::make_move_iterator(first), std::make_move_iterator(members.end()));
    } else {
        object.members_.reserve(n);
        for (std::uint32_t i : member_order(first, n))
            object.members_.push_back(std::move(first[i]));
    }
    members.erase(first, members.end());
    return object;
}

const Value* Object::find(std::string_view key) const {
    auto it =
        std::lower_bound(members_.begin(), members_.end(), key,
                         [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
    if (it == members_.end() || it->key != key) return nullptr;
    return &it->value;
}

Value* Object::find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

void Object::set(std::string key, Value value) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, const std::string& k) { return m.key < k; });
    if (it != members_.end() && it->key == key) {
        it->value = std::move(value);
        return;
    }
    members_.insert(it, Member{std::move(key), std::move(value)});
}

bool Object::erase(std::string_view key) {
    auto it =
        std::lower_bound(members_.begin(), members_.end(), key,
                         [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
    if (it == members_.end() || it->key != key) return false;
    members_.erase(it);
    return true;
}

bool Object::operator==(const Object& other) const {
    return members_ == other.members_;
}

double Value::to_f64() const {
    switch (type()) {
        case Type::U64:
            return static_cast<double>(as_u64());
        case Type::I64:
            return static_cast<double>(as_i64());
        case Type::F64:
            return as_f64();
        default:
            return 0.0;
    }
}

const Value* Value::get(std::string_view key) const {
    if (!is_object()) return nullptr;
    return as_object().find(key);
}

namespace {

bool holds_nested(const Value& v) {
    if (v.is_array()) return !v.as_array().empty();
    if (v.is_object()) return !v.as_object().empty();
    return false;
}

// Moves every non-empty container directly inside `v` onto `pending`, leaving empty ones behind.
void move_nested_children(Value& v, std::vector<Value>& pending) {
    if (v.is_array()) {
        for (Value& child : v.as_array())
            if (holds_nested(child)) pending.push_back(std::move(child));
    } else if (v.is_object()) {
        for (Member& m : v.as_object())
            if (holds_nested(m.value)) pending.push_back(std::move(m.value));
    }
}

}  // namespace

void Value::release_children() noexcept {
    // Ordinary trees are destroyed by the containers' own destructors, one call level per nesting
    // level; only beyond kDirectDepth levels are the nested containers moved onto an explicit stack.
    constexpr unsigned kDirectDepth = 64;
    thread_local unsigned depth = 0;
    if (depth < kDirectDepth) {
        ++depth;
        if (is_array())
            as_array().clear();
        else
            as_object().members_.clear();
        --depth;
        return;
    }
    std::vector<Value> pending;
    move_nested_children(*this, pending);
    while (!pending.empty()) {
        Value v = std::move(pending.back());
        pending.pop_back();
        move_nested_children(v, pending);
    }
}

}  // namespace velmoran::json
