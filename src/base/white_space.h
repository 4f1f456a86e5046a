// white_space.h: Unicode White_Space in UTF-8 text, for trimming and splitting what people type or
// paste (names, labels, key files), where a no-break space or an ideographic space is as blank as a
// plain one.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace velmoran::white_space {

// The text without White_Space characters at either end. Bytes that are not UTF-8 are never blank.
std::string_view trim(std::string_view text);
// Whether the code point is White_Space (a negative one, from ill-formed bytes, never is).
bool is_white(std::int32_t code_point);
// Trims the start only.
std::string_view trim_start(std::string_view text);
// Trims the end only.
std::string_view trim_end(std::string_view text);
// The pieces between runs of White_Space, empty pieces left out.
std::vector<std::string_view> split(std::string_view text);

}  // namespace velmoran::white_space
