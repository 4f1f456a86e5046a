// record.h: the parts of an address while it is being parsed, before they become one Url.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"

namespace velmoran::url {

// The failure both the address parser and the host parser give.
inline constexpr std::string_view kEmptyHost = "empty host";

struct Record {
    std::string scheme;
    bool special = false;
    std::string username;
    std::string password;
    std::optional<Host> host;
    std::optional<std::uint16_t> port;
    bool opaque_path = false;
    std::string opaque;             // the path when opaque_path
    std::vector<std::string> path;  // the segments otherwise
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    void set_scheme(std::string value) {
        scheme = std::move(value);
        special = is_special_scheme(scheme);
    }
};

// Writes a record out as a Url, and reads a Url back into a record (for resolving against a base).
class UrlBuilder {
public:
    static Url build(const Record& record);
    static Record record_of(const Url& url);
};

}  // namespace velmoran::url
