/*
 * Looks up and replaces headers in an ordered list, matching names by ASCII case folding that
 * ignores the locale.
 */
#include "local_api/answer.h"

#include <algorithm>

namespace velmoran::local_api {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    // Sizes are compared first because this form of std::equal would read past a shorter b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::optional<std::string_view> first_header(const HeaderList& headers, std::string_view name) {
    // The returned view points into the list, so changing that header or the list can invalidate
    // it.
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return std::string_view(value);
    return std::nullopt;
}

void Answer::set_header(std::string_view name, std::string value) {
    std::erase_if(headers, [&](const auto& header) { return same_name(header.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace velmoran::local_api
