#include "json/value.h"

#include <algorithm>
#include <iterator>

namespace velmoran::json {

namespace {

bool key_less(const Member& a, const Member& b) {
    return a.key < b.key;
}

bool strictly_ascending(const std::vector<Member>& members) {
    for (std::size_t i = 1; i < members.size(); ++i)
        if (!(members[i - 1].key < members[i].key)) return false;
    return true;
}

}  // namespace

Object::Object(std::initializer_list<Member> members)
    : Object(from_unsorted(std::vector<Member>(members.begin(), members.end()))) {}

Object Object::from_unsorted(std::vector<Member> members) {
    Object object;
    // Parsed objects and objects built from sorted data are usually in order already; checking is
    // one pass, sorting is not.
    if (!strictly_ascending(members)) {
        std::stable_sort(members.begin(), members.end(), key_less);
        // Equal keys are now adjacent in their original order: keep the last of each run.
        std::size_t out = 0;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
            if (out != i) members[out] = std::move(members[i]);
            ++out;
        }
        members.erase(members.begin() + static_cast<std::ptrdiff_t>(out), members.end());
    }
    object.members_ = std::move(members);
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
    bool nested = false;
    if (is_array()) {
        nested = std::any_of(as_array().begin(), as_array().end(), holds_nested);
    } else {
        const auto& members = as_object().members_;
        nested = std::any_of(members.begin(), members.end(),
                             [](const Member& m) { return holds_nested(m.value); });
    }
    // Children without containers of their own are destroyed by the ordinary destructors, one level
    // deep; only deeper trees need the explicit stack.
    if (!nested) return;
    std::vector<Value> pending;
    move_nested_children(*this, pending);
    while (!pending.empty()) {
        Value v = std::move(pending.back());
        pending.pop_back();
        move_nested_children(v, pending);
    }
}

}  // namespace velmoran::json
