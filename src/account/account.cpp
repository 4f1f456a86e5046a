// account.cpp: the origin, the device token, the install id, the labels and the website pages. The calls
// that go over the network are in account_calls.cpp.
#include "account/account.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/base64.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "keychain/keychain.h"
#include "url/url.h"

namespace velmoran::account {

namespace {

constexpr std::string_view kNotConfigured =
    "The account website is not configured. Set VITE_VELMORAN_ACCOUNT_URL in app/.env.local and rebuild.";
constexpr std::string_view kInvalidAddress = "The account website address is invalid.";
constexpr std::string_view kNeedsHttps =
    "The account website must use HTTPS (or loopback HTTP for local development).";
constexpr std::string_view kNotAnOrigin =
    "VITE_VELMORAN_ACCOUNT_URL must be an origin without a path, query, or fragment.";

// What a label falls back to when the system tells us nothing usable.
constexpr std::string_view kDeviceFallback = "Linux PC";
constexpr std::string_view kOsFallback = "Linux";
// Reached only when the system's name is not empty but cleaning leaves nothing of it, such as a
// name made of spaces. A missing name takes kOsFallback instead.
constexpr std::string_view kOsShortName = "linux";

bool loopback_host(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// PRETTY_NAME of os-release ("Debian GNU/Linux 12 (bookworm)"), unquoted, or empty.
std::string os_release_name() {
    // The second file is read only when the first cannot be opened or has no PRETTY_NAME line. The
    // first such line ends the search, even if its value is empty.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.starts_with("PRETTY_NAME=")) continue;
            std::string value = line.substr(12);
            // The length check keeps a lone quote from matching itself as both ends, where size
            // minus 2 would wrap round. Only a matching pair is removed, and escapes inside it
            // stay as they are.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

}  // namespace

std::string_view built_in_origin() {
    return VELMORAN_ACCOUNT_ORIGIN;
}

// A chosen site wins outright and never enters the map. Otherwise each app id gets one entry, made
// on first use from the built-in origin and kept for the life of the process; the caller receives
// a copy.
Website website_for(const Website* chosen, std::string_view app_id) {
    if (chosen) return *chosen;
    // Never destroyed: the clients' driver threads must not be joined from a static destructor at exit.
    static auto* mutex = new std::mutex;
    static auto* sites = new std::map<std::string, Website, std::less<>>;
    // Held over both the search and the insertion, so two threads asking for a new app id cannot
    // each build an entry, and held until the returned copy is made.
    const std::lock_guard lock(*mutex);
    auto found = sites->find(app_id);
    if (found == sites->end())
        found = sites
                    ->emplace(std::string(app_id),
                              Website{std::string(built_in_origin()), std::string(app_id), {}, {}})
                    .first;
    return found->second;
}

// Checks the configured origin on every call before resolving the path against it, so a bad
// setting comes back as an error and not as an address. The checks run from general to specific:
// empty, unparsable, wrong scheme, then more than an origin.
Result<std::string> website_url(const Website& site, std::string_view path) {
    const std::string_view origin_text = white_space::trim(site.origin);
    if (origin_text.empty()) return fail(std::string(kNotConfigured));
    auto origin = url::parse(origin_text);
    if (!origin) return fail(std::string(kInvalidAddress));
    const bool https = origin->scheme() == "https";
    const bool loopback_http = origin->scheme() == "http" && loopback_host(origin->hostname());
    if (!https && !loopback_http) return fail(std::string(kNeedsHttps));
    if (!origin->has_host() || origin->hostname().empty() || !origin->username().empty() ||
        !origin->password().empty() || origin->pathname() != "/" || origin->query() || origin->fragment())
        return fail(std::string(kNotAnOrigin));
    // The path should be relative: by the rules of URL resolution, an absolute address here would
    // replace the origin just checked.
    auto resolved = url::parse(path, &*origin);
    if (!resolved) return fail(std::string(kInvalidAddress));
    return resolved->href();
}

// Three outcomes: a token, no token, or an error. A missing entry and an empty stored value both
// count as no token, so callers see an error only when the keychain itself fails.
Result<std::optional<std::string>> read_device_token(const Website& site) {
    auto token = keychain::read_secret_recent(site.service, kDeviceTokenEntry, true);
    if (!token) {
        if (token.error().kind == keychain::KeychainError::Kind::NoEntry) return std::optional<std::string>();
        return fail("Could not read the account token from the system keychain: {}",
                    keychain::error_text(token.error()));
    }
    if (token->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*token));
}

Result<void> save_device_token(const Website& site, std::string_view token) {
    auto written = keychain::write_secret(site.service, kDeviceTokenEntry, token);
    if (!written)
        return fail("Could not save the account token in the system keychain: {}",
                    keychain::error_text(written.error()));
    return {};
}

// Removing a token that is not there succeeds, so the call can be repeated without harm.
Result<void> remove_device_token(const Website& site) {
    auto removed = keychain::delete_secret(site.service, kDeviceTokenEntry);
    if (!removed && removed.error().kind != keychain::KeychainError::Kind::NoEntry)
        return fail("Could not remove the account token from the system keychain: {}",
                    keychain::error_text(removed.error()));
    return {};
}

// Returns the stored id while it is well formed, and otherwise makes a new one and overwrites the
// file. A new id is returned only after it has been written; a failed write gives an error, not an
// id that would differ on the next call.
Result<std::string> install_id(const std::filesystem::path& local_data_dir) {
    if (local_data_dir.empty()) return fail("Could not find the app's data folder: no data folder is known");
    const std::filesystem::path file = local_data_dir / kInstallIdFile;
    {
        std::ifstream in(file, std::ios::binary);
        if (in) {
            std::ostringstream text;
            text << in.rdbuf();
            const std::string content = text.str();
            const std::string_view kept = white_space::trim(content);
            // Surrounding white space, such as a final newline from an editor, is forgiven. Any
            // other length or character makes the content count as no id. kInstallIdLength must
            // equal the length of the encoded 32 bytes below, or each call would reject the stored
            // id and replace it.
            if (kept.size() == kInstallIdLength && base64::is_url_alphabet(kept)) return std::string(kept);
        }
    }

    unsigned char bytes[32];
    // RAND_bytes returns 1 only on success. The reason string can be null, hence the fallback
    // text.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return fail("Could not save the install id: {}",
                    ERR_reason_error_string(ERR_get_error()) ?: "no random source");
    const std::string id =
        base64::encode_url(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));

    std::error_code error;
    // An existing folder is not an error here, so this also serves when only the file is missing.
    std::filesystem::create_directories(local_data_dir, error);
    if (error) return fail("Could not save the install id: {}", error.message());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << id;
    // Closing flushes the buffer, so a full disk shows in the stream state tested next. Left to
    // the destructor, that failure would go unnoticed.
    out.close();
    if (!out)
        return fail("Could not save the install id: {}",
                    std::error_code(errno, std::system_category()).message());
    return id;
}

// Joins the words with single spaces and then cuts to max_chars, counted in characters and not
// bytes, so a multi-byte character is not split. Gives nothing when no text remains, which lets
// each caller pick its own fallback.
std::optional<std::string> clean_label(std::string_view text, std::size_t max_chars) {
    std::string joined;
    for (std::string_view piece : white_space::split(text)) {
        if (!joined.empty()) joined.push_back(' ');
        joined += piece;
    }
    // The cut can fall just after a space, so the end is trimmed again: "My PC name" cut to 6
    // characters is "My PC " and becomes "My PC".
    const std::string_view kept = white_space::trim_end(utf8::first_characters(joined, max_chars));
    if (kept.empty()) return std::nullopt;
    return std::string(kept);
}

std::string device_label() {
    char name[256] = {};
    // The last byte of the zeroed buffer is never offered to gethostname, so the name is
    // terminated even if it was cut short.
    if (::gethostname(name, sizeof name - 1) == 0)
        if (auto label = clean_label(name, kDeviceLabelLength)) return *label;
    return std::string(kDeviceFallback);
}

std::string os_name() {
    std::string name = os_release_name();
    if (name.empty()) name = kOsFallback;
    return clean_label(name, kOsLabelLength).value_or(std::string(kOsShortName));
}

// The page must equal an entry of kWebsitePages exactly, and this is tested before any address is
// built, so no other text reaches the browser through here. An error from website_url is passed on
// unchanged.
Result<void> open_page(const OpenUrl& open_url, const Website& site, std::string_view page) {
    if (std::find(std::begin(kWebsitePages), std::end(kWebsitePages), page) == std::end(kWebsitePages))
        return fail("Unknown website page: {}", page);
    const std::string address = TRY(website_url(site, page));
    auto opened = open_url(address);
    if (!opened) return fail("Could not open the browser: {}", opened.error().message);
    return {};
}

}  // namespace velmoran::account
