// base64.h: RFC 4648 base64, in the forms the app needs: the standard alphabet decoded strictly (key
// files: a lenient decoder would accept texts that no issuer wrote) and written with padding (data
// addresses of pictures), and the URL alphabet without padding written (tokens, ids, JWT parts).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::base64 {

// "+" and "/", the "=" padding present, nothing else (no white space), and no bits set after the last
// whole byte, so that each byte string has exactly one accepted spelling.
std::optional<std::string> decode_strict(std::string_view text);

// "+" and "/", padded with "=" to whole groups of four.
std::string encode(std::string_view bytes);
// The same, appended to `out`: a large text (a picture's data address) is then made in one buffer.
void encode_to(std::string& out, std::string_view bytes);

// "-" and "_", no "=".
std::string encode_url(std::string_view bytes);
// Whether every byte of `text` is in the base64url alphabet (A-Z a-z 0-9 - _), padding excluded.
bool is_url_alphabet(std::string_view text);

}  // namespace velmoran::base64
