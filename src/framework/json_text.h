// json_text.h: the compact JSON text of a reply, an event payload or a channel message: any value the
// JSON engine writes (booleans, numbers, texts, lists, maps, optional values, records, json::Value), and
// borrowed text.
#pragma once
#include <string>
#include <string_view>
#include <type_traits>

#include "json/record.h"
#include "json/writer.h"

namespace velmoran::framework {

template <class T>
std::string to_json_text(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::string>) {
        std::string out;
        json::write_string(out, std::string_view(value));
        return out;
    } else {
        return json::to_text(value);
    }
}

}  // namespace velmoran::framework
