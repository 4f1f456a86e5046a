/*
 * Chooses a proxy for a URL, asking GIO first and the environment variables when GIO yields none,
 * and pairs it with the list of hosts to reach directly. system_proxy puts the two together but
 * does not match the URL's host against the list; bypasses_proxy does that for a given host.
 * Nothing is cached here, so each call looks the settings up again.
 */
#include <gio/gio.h>

#include <cstdlib>
#include <string_view>

#include "http/parse.h"
#include "http/proxy.h"

namespace velmoran::http::detail {

namespace {

// An empty variable counts as unset, so the callers go on to the next name. The pointer belongs to
// the environment and is not to be freed; the callers copy the text.
const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// GIO writes "socks://" when it doesn't know the version; libcurl needs one, and 5 is what such
// settings mean today.
std::string curl_proxy_url(std::string_view gio_url) {
    if (gio_url.starts_with("socks://")) return "socks5://" + std::string(gio_url.substr(8));
    return std::string(gio_url);
}

bool curl_knows_scheme(std::string_view url) {
    for (std::string_view scheme :
         {"http://", "https://", "socks4://", "socks4a://", "socks5://", "socks5h://", "socks://"})
        if (url.starts_with(scheme)) return true;
    return false;
}

// The first proxy GIO names for `url`, or empty for a direct connection or no answer.
std::string gio_proxy(const std::string& url) {
    // The default resolver belongs to GIO, so it is not released here.
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    if (!resolver) return {};
    GError* error = nullptr;
    // This call is synchronous and can block while the resolver works. On failure it returns null,
    // so the loop below does not run and the result is empty.
    gchar** proxies = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
    if (error) g_error_free(error);
    std::string chosen;
    for (gchar** at = proxies; at && *at; ++at) {
        std::string_view candidate(*at);
        // The list is in order of preference, so a direct connection named before any usable proxy
        // ends the search with nothing chosen.
        if (candidate == "direct://") break;
        if (curl_knows_scheme(candidate)) {
            chosen = curl_proxy_url(candidate);
            break;
        }
    }
    g_strfreev(proxies);
    return chosen;
}

std::string environment_proxy(std::string_view scheme) {
    // Only the lower-case http_proxy: a CGI-style environment may carry a server-set HTTP_PROXY.
    const char* value = scheme == "https" ? (env("https_proxy") ? env("https_proxy") : env("HTTPS_PROXY"))
                                          : env("http_proxy");
    // The all_proxy pair serves any scheme, but only after the scheme's own variables gave
    // nothing.
    if (!value) value = env("all_proxy") ? env("all_proxy") : env("ALL_PROXY");
    return value ? std::string(value) : std::string();
}

}  // namespace

std::string merge_no_proxy(std::string_view user_list) {
    // libcurl takes "*" as a wildcard only when it is the whole list, so appending to it would end
    // its effect.
    if (user_list == "*") return "*";
    std::string merged(user_list);
    // Trailing separators go first so that the join adds exactly one comma; an empty list yields
    // the loopback entries alone.
    while (!merged.empty() && (merged.back() == ',' || merged.back() == ' '))
        merged.pop_back();
    if (!merged.empty()) merged += ',';
    merged += kLoopbackNoProxy;
    return merged;
}

bool bypasses_proxy(std::string_view host, std::string_view no_proxy) {
    // The brackets of an IPv6 literal come off so that "[::1]" matches an entry written "::1".
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    while (!no_proxy.empty()) {
        const std::size_t comma = no_proxy.find(',');
        std::string_view entry = no_proxy.substr(0, comma);
        no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
        while (!entry.empty() && entry.front() == ' ')
            entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ')
            entry.remove_suffix(1);
        // With its leading dot gone, ".example.com" acts like "example.com": both match the domain
        // itself and the names under it.
        if (entry.starts_with('.')) entry.remove_prefix(1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (iequals(host, entry)) return true;
        // The dot before the suffix keeps the match on a label boundary. For the entry
        // "example.com" (11), "api.example.com" (15) has '.' at index 3 and matches;
        // "badexample.com" (14) has 'd' at index 2 and does not.
        if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
            iequals(host.substr(host.size() - entry.size()), entry))
            return true;
    }
    return false;
}

ProxyChoice system_proxy(const std::string& url, std::string_view scheme) {
    const char* user_no_proxy = env("no_proxy") ? env("no_proxy") : env("NO_PROXY");
    ProxyChoice choice;
    choice.no_proxy = merge_no_proxy(user_no_proxy ? user_no_proxy : "");
    choice.proxy = gio_proxy(url);
    // Empty stands for a direct answer as well as for a failed lookup, so the environment is
    // consulted in both cases.
    if (choice.proxy.empty()) choice.proxy = environment_proxy(scheme);
    return choice;
}

}  // namespace velmoran::http::detail
