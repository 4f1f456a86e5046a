// form.h: percent-encoding and the application/x-www-form-urlencoded codec of web addresses.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoran::url {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The byte sets that the address parser and the form codec percent-encode. Each set holds the
// previous one plus a few characters; every byte of 0x7F and above is in all of them.
enum class EncodeSet {
    C0Control,     // controls, DEL and non-ASCII
    Fragment,      // + space " < > `
    Query,         // C0Control + space " # < >
    SpecialQuery,  // Query + '
    Path,          // Query + ? ` { }
    Userinfo,      // Path + / : ; = @ [ \ ] ^ |
    Component,     // Userinfo + $ % & + ,
    Form,          // Component + ! ' ( ) ~   (letters, digits and * - . _ stay)
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Writes each byte of `text` that is in `set` as "%XX" with upper-case hex digits.
std::string percent_encode(std::string_view text, EncodeSet set);
void percent_encode_into(std::string& out, std::string_view text, EncodeSet set);

// Turns every "%XX" with two hex digits into its byte; any other "%" stays as it is. The result is
// bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

// The form decoder: "&" separates pairs (empty pieces skipped), the first "=" separates name from
// value, "+" is a space, escapes are decoded and the bytes read as lossy UTF-8.
FormPairs form_decode(std::string_view input);

// The form encoder: a space becomes "+"; letters, digits and "*", "-", ".", "_" stay; every other
// byte becomes "%XX". Pairs are written "name=value" and joined by "&".
std::string form_encode(const FormPairs& pairs);
std::string form_encode_component(std::string_view text);

}  // namespace velmoran::url
