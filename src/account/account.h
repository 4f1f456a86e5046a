// account.h: the one way to the maker's account website. Addresses on its origin, the HTTP client of
// account calls, the device token in the credential store, authorised requests and their JSON answers,
// revoking a token, the install id and the labels that describe this computer.
//
// The origin is checked again on every call, so a wrong origin can never be half-used. The HTTP client is
// the one thing kept between calls: one per Website for the run, so account calls (and the phone
// bridge's polls) reuse their connections instead of paying a driver thread and a TLS handshake each.
// The origin is the build's, unless a caller (a test) names another in the Website it passes.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/client.h"
#include "json/value.h"

namespace velmoran::account {

inline constexpr std::string_view kDeviceTokenEntry = "account:device_token";
inline constexpr std::string_view kInstallIdFile = "install-id";
inline constexpr std::size_t kInstallIdLength = 43;  // 32 random bytes as base64url without padding
// The account website tells app versions apart by it.
inline constexpr std::string_view kUserAgent = "Velmoran/" VELMORAN_VERSION;
inline constexpr auto kConnectLimit = std::chrono::seconds(5);
// The whole request, answer included; a caller may give one request a limit of its own.
inline constexpr auto kRequestLimit = std::chrono::seconds(12);
inline constexpr std::size_t kDeviceLabelLength = 80;
inline constexpr std::size_t kOsLabelLength = 32;

// The origin the build was configured with (CMake's VELMORAN_ACCOUNT_ORIGIN).
std::string_view built_in_origin();

// The client of one Website, made on first use. Copies of a Website share it.
struct ClientSlot {
    std::mutex mutex;
    std::shared_ptr<http::Client> client;
};

// Where account calls go and under which name the credential store keeps the token.
struct Website {
    std::string origin;   // the origin text, checked on every use
    std::string service;  // the credential store's service: the app identifier
    // Tests only: a CA for a TLS fake and host pins to loopback.
    std::string extra_ca_pem;
    std::vector<http::HostPin> pins;
    std::shared_ptr<ClientSlot> clients = std::make_shared<ClientSlot>();
};

// The built-in origin with the app's identifier (one Website, and so one client, per identifier for the
// run); an account::Website managed in the app (`chosen`: tests manage one) takes its place.
Website website_for(const Website* chosen, std::string_view app_id);

// The absolute address of `path` (relative, no leading slash) on the origin, or the origin's fault.
Result<std::string> website_url(const Website& site, std::string_view path);

// The Website's client: "Velmoran/0.3.0", 5 s to connect, 12 s for the whole request, redirects
// returned as they are. Made on the first call, then the same one.
Result<std::shared_ptr<http::Client>> http_client(const Website& site);

// The stored device token; an empty entry counts as none.
Result<std::optional<std::string>> read_device_token(const Website& site);
Result<void> save_device_token(const Website& site, std::string_view token);
Result<void> remove_device_token(const Website& site);

// A request with the client that will send it. Callers add a body, headers or their own time limit
// (request.limits.total) before sending.
struct AuthorizedRequest {
    std::shared_ptr<http::Client> client;
    http::Request request;
};

// `method` to the address of `path` with Authorization "Bearer {token}" (sensitive), or
// "Not signed in." when no token is stored.
Result<AuthorizedRequest> authorized_request(const Website& site, std::string_view method,
                                             std::string_view path);
// The same with a token the caller has read already (and will compare against later).
Result<AuthorizedRequest> authorized_request_with(const Website& site, std::string_view method,
                                                  std::string_view path, std::string_view token);

// Sends the request and reads its JSON answer. No answer: the network text for "Couldn't reach the
// account website"; a status outside 200-299: the hosted-model error text of the status and body; a
// 2xx body that isn't JSON: the network text for `subject`.
boost::asio::awaitable<Result<json::Value>> send_json(AuthorizedRequest request, std::string subject);

// DELETE of the device token at the website: true when it no longer accepts the token (2xx or 401).
boost::asio::awaitable<bool> revoke_device_token(Website site, std::string token);

// The install id kept in "install-id" in the local data folder; a missing or malformed one is replaced.
// An empty folder (the app's data folder is not known) is refused.
Result<std::string> install_id(const std::filesystem::path& local_data_dir);

// White-space runs become one space, the text is cut to `max_chars` characters and trailing white space
// dropped; none when nothing is left.
std::optional<std::string> clean_label(std::string_view text, std::size_t max_chars);
// The computer's host name, cleaned to 80 characters, or the fallback when there is none.
std::string device_label();
// The operating system's long name, cleaned to 32 characters, or the fallback when there is none.
std::string os_name();

// The website pages the app opens in the browser.
inline constexpr std::string_view kWebsitePages[] = {
    "docs", "account", "account/billing", "account/devices", "pricing", "contact"};

// Opens `page` (one of kWebsitePages) of the website in the default browser through `open_url`, the
// app's opener.
using OpenUrl = std::function<Result<void>(const std::string& address)>;
Result<void> open_page(const OpenUrl& open_url, const Website& site, std::string_view page);

}  // namespace velmoran::account
