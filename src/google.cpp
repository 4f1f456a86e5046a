/*
 * Turns the text of a service account key file into a signed JWT for Google's token endpoint, and
 * keeps access tokens until they near their expiry. check_key_file validates the JSON and reduces
 * the PEM private key to raw DER bytes; sign_assertion later takes those bytes back, parses them
 * again and signs with them, and token_form wraps the result as a form body. The functions share
 * no state and hand failures back as values with a message fit to show. Only TokenCache holds
 * state, a map by connection id behind one mutex. Sending the request is left to the caller.
 */
#include "google.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <limits>
#include <memory>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "url/form.h"
#include "white_space.h"

namespace velmoran::google {

namespace {

constexpr std::string_view kNotAKeyFile = "That isn't a service account key file (.json).";
constexpr std::string_view kNotServiceAccount =
    "That file isn't a service account key (its \"type\" should be \"service_account\").";
// The same parse failure has two messages: this one while a key file is being checked, the next
// when bytes kept from an earlier check no longer parse at signing.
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
    // d2i takes its length as a long, so a larger size would be changed by the cast below.
    if (der.empty() || der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max()))
        return nullptr;
    // d2i moves `p` past what it parsed, so it needs a pointer of its own; comparing it with the
    // end of `der` afterwards shows whether bytes were left over.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (!info) return nullptr;
    const bool whole = p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
    // The new key does not take over `info`, which is therefore freed here whether or not the
    // conversion worked. Leftover bytes give a null key, refused by the next check.
    KeyPtr key(whole ? EVP_PKCS82PKEY(info) : nullptr);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
    return key;
}

// A member that is a string with something in it.
const std::string* text_member(const json::Value& file, std::string_view name) {
    // Missing, not a string and empty all give null, so callers report the three alike. The
    // pointer is good only while the parsed file lives.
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
    std::string body;
    std::size_t start = 0;
    // `start` may equal the size: after a closing newline one last empty line is taken, and that
    // round ends the loop. Empty input takes the same path.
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

// The standard alphabet only: "=", blanks and the URL-safe "-" and "_" give -1, which makes
// decode_base64 refuse the text.
int base64_digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Unlike text_member this lets an empty string through, which suits a caller that compares the
// value itself.
const std::string* string_member(const json::Value& v, std::string_view name) {
    const json::Value* m = v.get(name);
    return m && m->is_string() ? &m->as_string() : nullptr;
}

}  // namespace

// Strict decoding: one bad character or a length that is not a multiple of 4 refuses the whole
// text. Empty text decodes to an empty string, not to a failure; parse_pkcs8_rsa then turns that
// down.
std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool final_group = i + 4 == text.size();
        std::array<int, 4> d{};
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const auto c = static_cast<unsigned char>(text[i + j]);
            // "=" only at the end of the final group: "xx==" or "xxx=".
            if (c == '=' && final_group && j >= 2 && (j == 3 || text[i + 3] == '=')) {
                ++padding;
                d[j] = 0;
                continue;
            }
            if (padding > 0) return std::nullopt;
            d[j] = base64_digit(c);
            if (d[j] < 0) return std::nullopt;
        }
        // "TWE=" has the digits 19, 22, 4 and one padding, so v is 0x4D6100 and the bytes "Ma"
        // come out. "TWF=" would give the same two bytes, but its third digit, 5, has a low bit
        // set and is refused.
        const unsigned v = (d[0] << 18) | (d[1] << 12) | (d[2] << 6) | d[3];
        // Bits past the last whole byte must be zero, so each text decodes from exactly one spelling.
        if ((padding == 2 && (d[1] & 0xF)) || (padding == 1 && (d[2] & 0x3))) return std::nullopt;
        out.push_back(static_cast<char>(v >> 16));
        if (padding < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(v & 0xFF));
    }
    return out;
}

// Unpadded, as a JWT needs: a tail of one byte becomes two digits and a tail of two becomes three.
std::string encode_base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the casts a byte from 0x80 up could be sign-extended where char is signed, and
        // overwrite its neighbours' bits.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // A lone 0x4D makes v 0x4D0000, whose top two digits are 19 and 16: "TQ".
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
    }
    return out;
}

// The checks run in a fixed order and the first to fail gives the message. The key is parsed here
// only to prove that it can be; what is returned is its DER.
Result<ServiceAccountKey> check_key_file(std::string_view text) {
    auto parsed = json::parse(white_space::trim(text));
    if (!parsed) return fail(std::string(kNotAKeyFile));
    const json::Value& file = *parsed;

    const std::string* type = string_member(file, "type");
    if (!type || *type != "service_account") return fail(std::string(kNotServiceAccount));

    const std::string* pem = text_member(file, "private_key");
    if (!pem) return fail(missing_member("private_key"));
    std::optional<std::string> der = decode_base64(pem_body(*pem));
    if (!der || !parse_pkcs8_rsa(*der)) return fail(std::string(kUnreadableKey));

    const std::string* project_id = text_member(file, "project_id");
    if (!project_id) return fail(missing_member("project_id"));
    const std::string* client_email = text_member(file, "client_email");
    if (!client_email) return fail(missing_member("client_email"));
    // The one optional member: without it the id is left empty.
    const std::string* private_key_id = text_member(file, "private_key_id");

    return ServiceAccountKey{*project_id, *client_email, private_key_id ? *private_key_id : std::string(),
                             std::move(*der)};
}

Result<std::string> sign_assertion(std::string_view client_email, std::string_view private_key_id,
                                   std::string_view private_key, std::chrono::system_clock::time_point now) {
    // A clock set before 1970 counts as 0, so the claims never carry a negative time.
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
    // The signature covers exactly these characters, so this same string is returned in front of
    // it and the JSON is not written out a second time.
    const std::string signing_input =
        encode_base64url(json::to_text(header)) + "." + encode_base64url(json::to_text(claims));

    KeyPtr key = parse_pkcs8_rsa(private_key);
    if (!key) return fail(std::string(kUnreadableSavedKey));

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    // The call with no output buffer signs nothing and only gives the largest size the signature
    // can have. SHA-256 with an RSA key's default padding is what "RS256" in the header promises.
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
    // The second call sets `length` to the size really written, which may be less than the room
    // made.
    signature.resize(length);
    return signing_input + "." + encode_base64url(signature);
}

std::string token_form(std::string_view jwt) {
    return url::form_encode({{"grant_type", std::string(kJwtBearerGrant)}, {"assertion", std::string(jwt)}});
}

// Gives a copy, since another thread may replace the entry once the lock is released. A token with
// exactly kRenewBefore left already counts as stale; it stays in the map until store or forget.
std::optional<std::string> TokenCache::fresh(std::string_view connection_id, Instant now) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(connection_id));
    if (it == entries_.end()) return std::nullopt;
    // now + margin < expiry, written so that neither side can overflow.
    if (it->second.expiry - now <= kRenewBefore) return std::nullopt;
    return it->second.token;
}

// The last store wins, even with an earlier expiry. fresh and store lock separately, so two
// callers can both find nothing and both store.
void TokenCache::store(const std::string& connection_id, std::string token, Instant expiry) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(connection_id, Entry{std::move(token), expiry});
}

// An id with no entry is no error.
void TokenCache::forget(std::string_view connection_id) {
    std::lock_guard lock(mutex_);
    entries_.erase(std::string(connection_id));
}

}  // namespace velmoran::google
