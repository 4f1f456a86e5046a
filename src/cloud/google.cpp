/*
 * Checks a Google service account key file, signs the JWT that is exchanged for an access token,
 * and remembers such tokens per connection. check_key_file gives back the private key as DER
 * bytes, the form sign_assertion expects, and token_form wraps the signed JWT into the body of the
 * token request. Both key paths go through parse_pkcs8_rsa, so a key accepted from a file also
 * parses when it is time to sign. TokenCache is separate from these steps and guards its map with
 * its own mutex.
 */
#include "cloud/google.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <limits>
#include <memory>

#include "base/base64.h"
#include "base/white_space.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "url/form.h"

namespace velmoran::google {

namespace {

constexpr std::string_view kNotAKeyFile = "That isn't a service account key file (.json).";
constexpr std::string_view kNotServiceAccount =
    "That file isn't a service account key (its \"type\" should be \"service_account\").";
constexpr std::string_view kUnreadableKey = "The key file's private key can't be read.";
constexpr std::string_view kUnreadableSavedKey =
    "The saved Google key can't be read; add the key file again.";
constexpr std::string_view kSigningFailed = "Could not sign the Google sign-in request.";

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// A PKCS#8 PrivateKeyInfo holding an RSA key, and nothing after it. PKCS#1 bodies, EC keys and
// encrypted PKCS#8 all fail here: only the one form Google issues is taken.
KeyPtr parse_pkcs8_rsa(std::string_view der) {
    // d2i takes the length as a long, which has 32 bits on some platforms; a larger size would
    // change its value in the cast.
    if (der.empty() || der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max()))
        return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // Moves `p` past the bytes it has read, which is how trailing data shows: if the structure
    // takes 90 of 100 bytes, `p` stops at 90 and `whole` is false.
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (!info) return nullptr;
    const bool whole = p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
    // The EVP_PKEY doesn't depend on `info`, so `info` is freed right after, whether or not a key
    // was made.
    KeyPtr key(whole ? EVP_PKCS82PKEY(info) : nullptr);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
    return key;
}

// A member that is a string with something in it.
const std::string* text_member(const json::Value& file, std::string_view name) {
    const json::Value* v = file.get(name);
    if (!v || !v->is_string() || v->as_string().empty()) return nullptr;
    return &v->as_string();
}

std::string missing_member(std::string_view name) {
    return fmt::format("The key file has no \"{}\".", name);
}

// The base64 between the armour lines: every line that does not start with "-----", joined as it
// stands. Lines are not trimmed one by one, so blanks inside the body make it unreadable.
std::string pem_body(std::string_view pem) {
    // "-----BEGIN x-----", "AB", "CD" and "-----END x-----" on four lines give "ABCD", with LF or
    // CRLF endings.
    std::string body;
    std::size_t start = 0;
    // Equality is allowed because a text that ends in a newline leaves `start` at its size; one
    // more, empty, line is then read and `last` ends the loop.
    while (start <= pem.size()) {
        std::size_t end = pem.find('\n', start);
        const bool last = end == std::string_view::npos;
        std::string_view line = pem.substr(start, last ? std::string_view::npos : end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with("-----")) body += line;
        if (last) break;
        start = end + 1;
    }
    return std::string(white_space::trim(body));
}

// Unlike text_member, this accepts an empty string.
const std::string* string_member(const json::Value& v, std::string_view name) {
    const json::Value* m = v.get(name);
    return m && m->is_string() ? &m->as_string() : nullptr;
}

}  // namespace

Result<ServiceAccountKey> check_key_file(std::string_view text) {
    auto parsed = json::parse(white_space::trim(text));
    if (!parsed) return fail(std::string(kNotAKeyFile));
    const json::Value& file = *parsed;

    const std::string* type = string_member(file, "type");
    if (!type || *type != "service_account") return fail(std::string(kNotServiceAccount));

    const std::string* pem = text_member(file, "private_key");
    if (!pem) return fail(missing_member("private_key"));
    std::optional<std::string> der = base64::decode_strict(pem_body(*pem));
    // The parsed key is thrown away: this is a test that signing will be able to read it, and the
    // DER bytes themselves are returned.
    if (!der || !parse_pkcs8_rsa(*der)) return fail(std::string(kUnreadableKey));

    const std::string* project_id = text_member(file, "project_id");
    if (!project_id) return fail(missing_member("project_id"));
    const std::string* client_email = text_member(file, "client_email");
    if (!client_email) return fail(missing_member("client_email"));
    // The one optional member: when absent, empty or not a string, it becomes an empty string
    // instead of an error.
    const std::string* private_key_id = text_member(file, "private_key_id");

    return ServiceAccountKey{*project_id, *client_email, private_key_id ? *private_key_id : std::string(),
                             std::move(*der)};
}

Result<std::string> sign_assertion(std::string_view client_email, std::string_view private_key_id,
                                   std::string_view private_key, std::chrono::system_clock::time_point now) {
    // JWT times are whole seconds since 1970, so 1700000000.9 becomes 1700000000. A clock set
    // before 1970 counts as 0.
    std::int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (iat < 0) iat = 0;
    const json::Value header(json::Object{{"alg", "RS256"}, {"kid", private_key_id}, {"typ", "JWT"}});
    const json::Value claims(json::Object{
        {"aud", kTokenEndpoint},
        {"exp", iat + kAssertionSeconds},
        {"iat", iat},
        {"iss", client_email},
        {"scope", kCloudPlatformScope},
    });
    // Built once and used both as the signed bytes and as the start of the result, since the
    // signature holds only for exactly this text.
    const std::string signing_input =
        base64::encode_url(json::to_text(header)) + "." + base64::encode_url(json::to_text(claims));

    KeyPtr key = parse_pkcs8_rsa(private_key);
    if (!key) return fail(std::string(kUnreadableSavedKey));

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    // RS256 is RSA with PKCS#1 v1.5 padding over SHA-256, and that padding is OpenSSL's default
    // for an RSA key, so nothing else is set. The first EVP_DigestSign call has no output buffer
    // and just reports the room needed: 256 bytes for a 2048-bit key.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length,
                       reinterpret_cast<const unsigned char*>(signing_input.data()),
                       signing_input.size()) != 1)
        return fail(std::string(kSigningFailed));
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(signing_input.data()),
                       signing_input.size()) != 1)
        return fail(std::string(kSigningFailed));
    // The second call sets `length` to the bytes really written, which may be fewer than the room
    // first reported.
    signature.resize(length);
    return signing_input + "." + base64::encode_url(signature);
}

std::string token_form(std::string_view jwt) {
    return url::form_encode({{"grant_type", std::string(kJwtBearerGrant)}, {"assertion", std::string(jwt)}});
}

// A token with exactly kRenewBefore left already counts as stale. Stale entries aren't erased
// here; they stay until store() replaces them or forget() drops them.
std::optional<std::string> TokenCache::fresh(std::string_view connection_id, Instant now) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(connection_id));
    if (it == entries_.end()) return std::nullopt;
    // now + margin < expiry, written so that neither side can overflow.
    if (it->second.expiry - now <= kRenewBefore) return std::nullopt;
    return it->second.token;
}

void TokenCache::store(const std::string& connection_id, std::string token, Instant expiry) {
    std::lock_guard lock(mutex_);
    // When two requests both find no fresh token and each fetches one, the later store wins.
    entries_.insert_or_assign(connection_id, Entry{std::move(token), expiry});
}

// Tokens are known by connection id alone, so a new key under the same id goes unnoticed while the
// old token is fresh; this drops the token at once. An unknown id does nothing.
void TokenCache::forget(std::string_view connection_id) {
    std::lock_guard lock(mutex_);
    entries_.erase(std::string(connection_id));
}

}  // namespace velmoran::google
