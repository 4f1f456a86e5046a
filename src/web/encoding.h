// encoding.h: bytes to text by the character sets that browsers know, with their labels, decoders and
// index tables exactly as the Encoding Standard gives them; and the web fetch's choice of the
// character set of a page. Malformed input becomes U+FFFD: decoding never fails.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::web {

// Named as the standard names them.
// clang-format off
enum class Encoding : std::uint8_t {
    UTF_8,
    IBM866, ISO_8859_2, ISO_8859_3, ISO_8859_4, ISO_8859_5, ISO_8859_6, ISO_8859_7, ISO_8859_8,
    ISO_8859_8_I, ISO_8859_10, ISO_8859_13, ISO_8859_14, ISO_8859_15, ISO_8859_16, KOI8_R, KOI8_U,
    macintosh, windows_874, windows_1250, windows_1251, windows_1252, windows_1253, windows_1254,
    windows_1255, windows_1256, windows_1257, windows_1258, x_mac_cyrillic,
    GBK, gb18030, Big5, EUC_JP, ISO_2022_JP, Shift_JIS, EUC_KR,
    replacement, UTF_16BE, UTF_16LE, x_user_defined,
};
// clang-format on

// The encoding a label names, after ASCII white space is trimmed and ASCII letters lower-cased
// ("latin1" and "iso-8859-1" are windows-1252); none for a label the standard does not list.
std::optional<Encoding> encoding_for_label(std::string_view label);

// The whole of `bytes` decoded as UTF-8 text. No byte-order mark is looked at or removed.
std::string decode(Encoding encoding, std::string_view bytes);

// The text of a fetched body: a byte-order mark first, then the charset parameter of `content_type`,
// then for HTML a charset= among the first 2048 bytes (UTF-16 found there meaning UTF-8), else UTF-8.
std::string decode_body(std::string_view bytes, std::string_view content_type);
// The same, handing `bytes` back as they are when they are already the text: UTF-8 without a mark and
// without a malformed sequence, the common case, costs no second buffer.
std::string decode_body(std::string&& bytes, std::string_view content_type);

}  // namespace velmoran::web
