// requests.h: one cloud connection turned into one HTTP request to its provider: the credential
// it carries, the chat address of its kind, and the sender that adds the kind's headers and signs in.
//
// Every request leaves through the Cloud state's client, which never follows a redirect, so a key only
// ever reaches the address its connection names.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cloud/connections.h"
#include "http/client.h"
#include "relay/cancel_registry.h"
#include "url/url.h"

namespace velmoran::cloud {

// The bytes a request authenticates with: the saved key, the account's device token for hosted, the
// service account's private key for vertex. None only for a custom connection without a key.
using Credential = std::optional<std::string>;

inline constexpr std::string_view kSignInForHostedText = "Sign in on the Account page to use hosted models.";
inline constexpr std::string_view kInvalidAddressText = "The connection's address is invalid.";
inline constexpr std::string_view kUnreachableSubject = "Couldn't reach the provider";
// Added to a chat's failure for want of a key while the credential store is locked.
inline constexpr std::string_view kLockedKeychainHint =
    "The system keychain is locked, so a saved key can't be read: unlock it, then try again.";

// The providers' public API origins.
inline constexpr std::string_view kOpenAiOrigin = "https://api.openai.com";
inline constexpr std::string_view kAnthropicOrigin = "https://api.anthropic.com";
inline constexpr std::string_view kGeminiOrigin = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kOpenRouterOrigin = "https://openrouter.ai";

// The connection's credential, or "No key saved for {name}. Add one in Settings." /
// the hosted sign-in text when it has none (a custom connection may have none).
Result<Credential> require_account(const Cloud& cloud, const Connection& connection);

// The credential as text: empty when there is none or its bytes are not UTF-8.
std::string key_text(const Credential& credential);

// An absolute address, or "The connection's address is invalid.".
Result<url::Url> check_base_url(std::string_view address);

// The base address with every trailing "/" and then one trailing "/v1" removed.
std::string ollama_root(std::string_view base_url);

// The model id as one path segment: every byte but ASCII letters, digits, "-", ".", "_" and "~"
// becomes %XX.
std::string encode_model_id(std::string_view model);

// Where the Bedrock runtime and Vertex AI answer for a region (the host names alone).
std::string bedrock_host(std::string_view region);
std::string vertex_host(std::string_view region);

// The chat address of the connection for `model`. With `ollama` (honoured for custom only) Ollama's
// own chat route under the base address.
Result<url::Url> chat_url(const Cloud& cloud, const Connection& connection, std::string_view model,
                          bool ollama = false);

// One provider request. A body is present exactly for POST.
struct ProviderRequest {
    Connection connection;
    Credential credential;
    std::string method = "GET";
    std::string address;
    std::optional<std::string> body;
};

// A GET without a body, as the model lists send it.
ProviderRequest new_request(const Connection& connection, Credential credential, std::string address);

// The header lines the kind adds (its authentication among them), in order. Vertex's access token is
// passed in, since getting it may need the network.
std::vector<http::Header> kind_headers(const Cloud& cloud, const ProviderRequest& request,
                                       const url::Url& address, std::string_view vertex_token);

// Sends the request and completes once the head of the answer arrived, whatever its status; the body
// follows on the transfer. Failures before an answer are the network text for "Couldn't reach the
// provider"; a bad address, a Vertex token that can't be had and a Bedrock signature are settled first.
boost::asio::awaitable<Result<std::shared_ptr<http::Transfer>>> request_headers(
    Cloud& cloud, ProviderRequest request, std::optional<StopSignal> stop = std::nullopt);

// A checked answer body is read up to this size; a larger one counts as unreadable.
inline constexpr std::size_t kMaxCheckedBodyBytes = 32u << 20;

// The whole body as text by its Content-Type's character set; a body that breaks off or is larger than
// kMaxCheckedBodyBytes counts as empty.
boost::asio::awaitable<std::string> read_text(std::shared_ptr<http::Transfer> transfer);

// The whole body as text by its Content-Type's character set (an unreadable body counts as empty): the
// text for a 2xx status, otherwise the provider error text of the status and the body.
boost::asio::awaitable<Result<std::string>> send_checked(std::shared_ptr<http::Transfer> transfer);

}  // namespace velmoran::cloud
