// plugin_args.h: reading the arguments of a framework command ("plugin:<module>|<command>") from its
// payload, with the refusal texts every command shares. The command's own name (after the "|") is the
// one the texts name.
#pragma once
#include <string>
#include <string_view>

#include "base/error.h"
#include "framework/call.h"
#include "json/record.h"

namespace velmoran::framework {

// "listen" for "plugin:event|listen".
std::string_view command_part(std::string_view key);
// "invalid args `{arg}` for command `{command}`: {cause}".
std::string invalid_args(std::string_view key, std::string_view arg, std::string_view cause);

// The value under `arg` in the call's payload; nullptr when it is absent and `optional`. A bytes payload,
// a payload that does not parse, or a required key that is absent is refused.
Result<const json::Value*> plugin_argument(const Call& call, std::string_view arg, bool optional = false);

// The argument `arg` read as T, the cause being the JSON reader's message. Null or absent counts as none
// for an optional<T>.
template <class T>
Result<T> plugin_arg(const Call& call, std::string_view arg) {
    constexpr bool optional = json::detail::is_optional<T>::value;
    const json::Value* value = TRY(plugin_argument(call, arg, optional));
    if constexpr (optional) {
        if (!value || value->is_null()) return T{};
        auto read = json::from_value<typename T::value_type>(*value);
        if (!read) return fail(invalid_args(call.name, arg, read.error().message));
        return T(std::move(*read));
    } else {
        auto read = json::from_value<T>(*value);
        if (!read) return fail(invalid_args(call.name, arg, read.error().message));
        return read;
    }
}

}  // namespace velmoran::framework
