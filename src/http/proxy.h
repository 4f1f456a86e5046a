// http/proxy.h: which proxy a request goes through. Internal to http.
#pragma once
#include <string>
#include <string_view>

namespace velmoran::http::detail {

// Hosts that never go through a proxy, whatever the user's lists say.
inline constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.1,::1";

struct ProxyChoice {
    std::string proxy;     // empty: straight to the server
    std::string no_proxy;  // for libcurl's own check of the host against the user's exceptions
};

// The desktop's proxy settings for `url` (GIO's resolver), else the environment's http_proxy,
// https_proxy, all_proxy and no_proxy. Blocking: it may read settings or run a PAC script.
ProxyChoice system_proxy(const std::string& url, std::string_view scheme);

// The user's no_proxy list with the loopback hosts added to it.
std::string merge_no_proxy(std::string_view user_list);

// Whether `host` is among the no_proxy entries (libcurl's reading: "*", a name and the names under it,
// an address as written).
bool bypasses_proxy(std::string_view host, std::string_view no_proxy);

}  // namespace velmoran::http::detail
