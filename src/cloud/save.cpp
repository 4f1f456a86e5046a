/*
 * Checks an edited connection and its key, proves them by listing the provider's models, and only
 * then stores them. save_connection trims the secret and sends the kind either to save_builtin,
 * which changes nothing but the key, or to save_own, which also checks settings, name and id. Both
 * call list_models before save_key, so a refused key or unreachable server leaves the saved key
 * and connection as they were. The check helpers return normalized values, and same_address and
 * the address builders rely on that form.
 */
#include "cloud/save.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "base/white_space.h"
#include "cloud/google.h"
#include "cloud/requests.h"
#include "url/url.h"

namespace velmoran::cloud {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotAKeyText = "That doesn't look like an API key.";
constexpr std::string_view kServerAddressText =
    "Enter the server's address, such as https://api.groq.com/openai/v1";
constexpr std::string_view kResourceAddressText =
    "Enter the resource's address, such as https://my-resource.openai.azure.com";
// Each suffix starts with a dot, so a host such as "myopenai.azure.com" doesn't match the first
// one.
constexpr std::array<std::string_view, 3> kAzureSuffixes = {
    ".openai.azure.com", ".cognitiveservices.azure.com", ".services.ai.azure.com"};

bool is_lower_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_alnum(char c) {
    return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z');
}
// Empty text passes, so a caller that needs at least one character must test for that itself.
bool all_of(std::string_view text, bool (*pred)(char)) {
    return std::all_of(text.begin(), text.end(), pred);
}

std::vector<std::string_view> split(std::string_view text, char at) {
    // The parts are views into the given text, which must outlive them. Empty parts are kept:
    // "us--1" gives "us", "" and "1", and empty text gives one empty part, so front() and back()
    // of the result are valid.
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t next = text.find(at);
        parts.push_back(text.substr(0, next));
        if (next == std::string_view::npos) return parts;
        text.remove_prefix(next + 1);
    }
}

// The first `count` characters of well-formed text.
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::int32_t at = 0;
    const auto size = static_cast<std::int32_t>(text.size());
    for (std::size_t n = 0; n < count && at < size; ++n) {
        UChar32 c = 0;
        // Moves past one whole code point, so the cut never falls inside a sequence: the first two
        // characters of "éab" are three bytes. Accents stored as separate code points count on
        // their own.
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), at, size, c);
    }
    return text.substr(0, static_cast<std::size_t>(at));
}

// The machine itself or a private network: the only places plain http may go, since a key sent
// there in the clear never crosses the internet.
bool is_local_host(const url::Url& address) {
    switch (address.host_kind()) {
        case url::HostKind::Domain: {
            // Goes by the name alone and looks nothing up, so another name that leads to a private
            // address is not local here.
            const std::string_view host = address.hostname();
            return host == "localhost" || host.ends_with(".local");
        }
        case url::HostKind::Ipv4: {
            const std::uint32_t a = *address.ipv4();
            const auto in = [a](std::uint32_t net, int bits) {
                return (a >> (32 - bits)) == (net >> (32 - bits));
            };
            return in(0x0A000000u, 8) || in(0x7F000000u, 8) || in(0xA9FE0000u, 16) || in(0xAC100000u, 12) ||
                   in(0xC0A80000u, 16);
        }
        case url::HostKind::Ipv6: {
            const auto pieces = *address.ipv6();
            const bool loopback =
                std::all_of(pieces.begin(), pieces.end() - 1, [](auto p) { return p == 0; }) &&
                pieces[7] == 1;
            // Loopback is ::1. The mask keeps the top seven bits, which covers the unique local
            // range fc00::/7: 0xFD12 becomes 0xFC00 and matches, while link-local 0xFE80 becomes
            // 0xFE00 and does not.
            return loopback || (pieces[0] & 0xFE00u) == 0xFC00u;
        }
        default:
            return false;
    }
}

bool has_real_host(const url::Url& address) {
    return address.host_kind() != url::HostKind::None && address.host_kind() != url::HostKind::Empty;
}

// Returns the parser's own spelling of the address and not the typed text, so that same_address
// can compare two saved addresses as plain strings.
Result<std::string> check_custom_address(std::string_view given) {
    auto parsed = url::parse(white_space::trim(given));
    if (!parsed || !has_real_host(*parsed)) return fail(std::string(kServerAddressText));
    const std::string_view scheme = parsed->scheme();
    if (scheme == "http") {
        if (!is_local_host(*parsed))
            return fail(
                "Use an https:// address (plain http is only allowed on this computer or your local "
                "network).");
    } else if (scheme != "https") {
        return fail("The address must start with https://");
    }
    // Request paths are appended to the saved text, so after a query or fragment they would no
    // longer be part of the path.
    if (parsed->has_credentials() || parsed->query() || parsed->fragment())
        return fail("Enter only the base address, without a name, password or ?query.");
    std::string_view href = parsed->href();
    while (href.ends_with('/'))
        href.remove_suffix(1);
    return std::string(href);
}

Result<std::string> check_azure_address(std::string_view given) {
    std::string text(white_space::trim(given));
    if (text.find("://") == std::string::npos) text = "https://" + text;
    auto parsed = url::parse(text);
    if (!parsed || parsed->scheme() != "https" || parsed->port() ||
        parsed->host_kind() != url::HostKind::Domain)
        return fail(std::string(kResourceAddressText));
    const std::string_view host = parsed->hostname();
    const bool resource = std::any_of(kAzureSuffixes.begin(), kAzureSuffixes.end(), [&](std::string_view s) {
        // The host must be longer than the suffix, so a resource name has to stand before it.
        return host.size() > s.size() && host.ends_with(s);
    });
    if (!resource) return fail(std::string(kResourceAddressText));
    // Rebuilt from the host alone, so a pasted path or query is dropped and the same resource
    // always gives the same text.
    return fmt::format("https://{}", host);
}

// Checks the shape and not a list of regions, so new ones pass: "us-east-1" has three parts and
// "us-gov-west-1" four, while the zone "us-east-1a" fails on its last part. The text becomes part
// of a host name in bedrock_host, so dots and slashes must not get through.
bool is_aws_region(std::string_view region) {
    const auto parts = split(region, '-');
    if (parts.size() != 3 && parts.size() != 4) return false;
    if (parts.front().size() != 2) return false;
    for (auto part : parts)
        if (part.empty() || !all_of(part, is_lower_or_digit)) return false;
    return all_of(parts.back(), is_ascii_digit);
}

bool is_vertex_location(std::string_view location) {
    if (location == "global" || location == "us" || location == "eu") return true;
    // Besides the three special locations, two parts are expected: "europe-west4" passes,
    // "us-east" fails for want of a final digit, and the AWS form "us-east-1" fails with three
    // parts.
    const auto parts = split(location, '-');
    if (parts.size() != 2) return false;
    if (!all_of(parts[0], [](char c) { return c >= 'a' && c <= 'z'; })) return false;
    return parts[1].size() >= 2 && all_of(parts[1], is_lower_or_digit) && is_ascii_digit(parts[1].back());
}

bool is_project_id(std::string_view id) {
    // The length is tested first, which makes front() valid on the text. The id is put into Vertex
    // paths unencoded, so the narrow character set matters.
    return id.size() >= 6 && id.size() <= 30 && id.front() >= 'a' && id.front() <= 'z' &&
           all_of(id, [](char c) { return is_lower_or_digit(c) || c == '-'; });
}

Result<std::vector<std::string>> check_models(Kind kind, const std::vector<std::string>& given) {
    std::vector<std::string> kept;
    for (const auto& entry : given) {
        const std::string_view name = white_space::trim(entry);
        if (name.empty()) continue;
        // One bad name fails the whole list; blank entries were skipped before this and are no
        // error.
        TRY(check_model_name(kind, name));
        // Names are compared after trimming and the first one keeps its place: " a ", "a" and ""
        // leave just "a". The limit below therefore counts distinct names.
        if (std::find(kept.begin(), kept.end(), name) == kept.end()) kept.emplace_back(name);
    }
    if (kept.size() > kMaxStoredModels) return fail("That's too many model names (50 at most).");
    return kept;
}

// kind-xxxxxxxx from four bytes of the kernel's generator.
Result<std::string> new_connection_id(Kind kind) {
    std::array<unsigned char, 4> bytes{};
    // A short read counts as a failure like an error does, so an id is never made from bytes left
    // at zero.
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        return fail("Could not make a new connection id.");
    // Two digits per byte, leading zeros kept: 0A FF 00 3C gives "0aff003c" after the kind's name.
    return fmt::format("{}-{:02x}{:02x}{:02x}{:02x}", json_name(kind), bytes[0], bytes[1], bytes[2],
                       bytes[3]);
}

bool is_builtin_key_kind(Kind kind) {
    return kind == Kind::OpenAi || kind == Kind::Anthropic || kind == Kind::Gemini ||
           kind == Kind::OpenRouter;
}

asio::awaitable<Result<SaveResult>> save_builtin(Cloud& cloud, store::Db& db, Kind kind,
                                                 std::optional<std::string> secret) {
    const Connection builtin = builtin_connection(kind);
    // A built-in kind has nothing but its key to save, so saving without one is an error even when
    // a key is already stored.
    if (!secret) co_return fail("Enter the API key.");
    if (auto shape = check_key_shape(*secret, kMaxBuiltinKeyBytes); !shape)
        co_return fail(std::move(shape.error()));
    // The provider's answer is the proof of the key, so this must come before save_key: a mistyped
    // key then can't replace a working one.
    auto models = co_await list_models(builtin, *secret, cloud);
    if (!models) co_return fail(std::move(models.error()));
    if (auto saved = save_key(cloud, builtin, *secret); !saved) co_return fail(std::move(saved.error()));
    if (auto stored = save_connections(db, cloud); !stored) co_return fail(std::move(stored.error()));
    co_return SaveResult{with_key(builtin, true), std::move(*models)};
}

asio::awaitable<Result<SaveResult>> save_own(Cloud& cloud, store::Db& db, Connection edited,
                                             std::optional<std::string> secret) {
    std::optional<Connection> stored;
    // An empty id means a new connection. Any other id must already exist with the same kind,
    // because the stored settings and key are reused below and same_address compares by the stored
    // kind.
    if (!edited.id.empty()) {
        auto found = connection(cloud, edited.id);
        if (!found) co_return fail(std::move(found.error()));
        if (found->kind != edited.kind) co_return fail("That connection is of another kind.");
        stored = std::move(*found);
    } else {
        auto id = new_connection_id(edited.kind);
        if (!id) co_return fail(std::move(id.error()));
        edited.id = std::move(*id);
    }

    // Set only when a new secret was given; a key that is merely kept is not written again.
    std::optional<std::string> to_store;
    if (edited.kind == Kind::Vertex) {
        if (secret) {
            // For Vertex the secret is the text of a key file. Just its private key goes to the
            // key store, while the email and key id become settings. The file's project fills in a
            // blank field but doesn't override one that was entered.
            auto key = google::check_key_file(*secret);
            if (!key) co_return fail(std::move(key.error()));
            if (white_space::trim(edited.settings.project_id).empty())
                edited.settings.project_id = key->project_id;
            edited.settings.client_email = key->client_email;
            edited.settings.private_key_id = key->private_key_id;
            to_store = std::move(key->private_key);
        } else if (stored) {
            // Without a new file the email and key id come from the stored connection and not from
            // the caller, so they keep belonging to the private key that is reused.
            edited.settings.client_email = stored->settings.client_email;
            edited.settings.private_key_id = stored->settings.private_key_id;
        }
    } else if (secret) {
        if (auto shape = check_key_shape(*secret, kMaxOtherKeyBytes); !shape)
            co_return fail(std::move(shape.error()));
        to_store = *secret;
    }

    // Runs after the key file was read, so a project id taken from it is checked like a typed one,
    // and before same_address, which needs the normalized values.
    auto settings = check_settings(edited.kind, edited.settings);
    if (!settings) co_return fail(std::move(settings.error()));
    edited.settings = std::move(*settings);
    // Trimmed before it is cut, so leading blanks don't use up the allowed length. A name that is
    // blank gets the kind's display name.
    edited.name = std::string(first_characters(white_space::trim(edited.name), kMaxNameCharacters));
    if (edited.name.empty()) edited.name = std::string(display_name(edited.kind));

    Credential key = to_store;
    if (!key && stored) {
        key = read_key(cloud, *stored);
        // Applies only to a key that is kept; with a new secret the address may change freely.
        if (key && !same_address(*stored, edited))
            co_return fail(
                "The address changed, so enter the key again: a key is only sent to the address it was saved "
                "for.");
    }
    // Only a custom connection goes on without a key, as its server may not ask for one.
    if (!key) {
        if (edited.kind == Kind::Vertex) co_return fail("Choose the service account's key file (.json).");
        if (edited.kind != Kind::Custom) co_return fail("Enter the key.");
    }

    // A token made with the old key or account must not outlive the change.
    cloud.google_tokens().forget(edited.id);
    // Tests the edited settings together with the new or kept key while nothing has been stored
    // yet.
    auto models = co_await list_models(edited, key, cloud);
    if (!models) co_return fail(std::move(models.error()));
    // The key is stored before the connection is put into the Cloud's list, so a failure here
    // doesn't leave the new settings paired with the old key.
    if (to_store)
        if (auto saved = save_key(cloud, edited, *to_store); !saved) co_return fail(std::move(saved.error()));
    cloud.put(edited);
    if (auto kept = save_connections(db, cloud); !kept) co_return fail(std::move(kept.error()));
    co_return SaveResult{with_key(std::move(edited), key.has_value()), std::move(*models)};
}

}  // namespace

// The limits count bytes, not characters. Ill-formed UTF-8, for which U8_NEXT gives a negative
// value, control characters and white space anywhere inside are refused, since the key usually
// ends up in a header line.
Result<void> check_key_shape(std::string_view key, std::size_t largest) {
    if (key.size() < 8 || key.size() > largest) return fail(std::string(kNotAKeyText));
    const auto size = static_cast<std::int32_t>(key.size());
    for (std::int32_t at = 0; at < size;) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(key.data()), at, size, c);
        if (c < 0 || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || u_isUWhiteSpace(c))
            return fail(std::string(kNotAKeyText));
    }
    return {};
}

Result<Settings> check_settings(Kind kind, const Settings& given) {
    // Starts from empty settings and copies just the fields the kind uses, so leftovers from other
    // kinds are dropped. For kinds without settings of their own the result stays empty, model
    // names included.
    Settings out;
    switch (kind) {
        case Kind::Custom:
        case Kind::Azure:
        case Kind::Bedrock:
        case Kind::Vertex:
            break;
        default:
            return out;
    }
    out.models = TRY(check_models(kind, given.models));
    switch (kind) {
        case Kind::Custom:
            out.base_url = TRY(check_custom_address(given.base_url));
            break;
        case Kind::Azure:
            out.base_url = TRY(check_azure_address(given.base_url));
            if (out.models.empty())
                return fail("Add the name of at least one deployment (Azure AI Foundry \u2192 Deployments).");
            break;
        case Kind::Bedrock: {
            out.region = std::string(white_space::trim(given.region));
            if (!is_aws_region(out.region)) return fail("Choose an AWS region, such as us-east-1.");
            out.bedrock_auth = given.bedrock_auth;
            // The access key id is kept for this way of signing in only. With "apiKey" it stays
            // empty, so a leftover id can't make same_address see a change.
            if (given.bedrock_auth == "accessKey") {
                out.access_key_id = std::string(white_space::trim(given.access_key_id));
                if (out.access_key_id.size() < 16 || out.access_key_id.size() > 128 ||
                    !all_of(out.access_key_id, is_ascii_alnum))
                    return fail("That doesn't look like an AWS access key ID (AKIA\u2026).");
            } else if (given.bedrock_auth != "apiKey") {
                return fail("Choose how to sign in to AWS.");
            }
            break;
        }
        case Kind::Vertex:
            out.region = std::string(white_space::trim(given.region));
            // A blank location means "global"; it is filled in before the check, which would
            // refuse empty text.
            if (out.region.empty()) out.region = "global";
            if (!is_vertex_location(out.region))
                return fail("Choose a Vertex location: global, us, eu, or a region such as europe-west4.");
            out.project_id = std::string(white_space::trim(given.project_id));
            if (!is_project_id(out.project_id))
                return fail("That doesn't look like a Google Cloud project ID.");
            // Taken over as given: save_own has already set both from the key file or the stored
            // connection.
            out.client_email = given.client_email;
            out.private_key_id = given.private_key_id;
            break;
        default:
            break;
    }
    return out;
}

// Both sides must have been through check_settings, as the texts are compared byte by byte. The
// kind is taken from the stored side, so the caller makes sure beforehand that the two agree.
bool same_address(const Connection& stored, const Connection& edited) {
    const Settings &a = stored.settings, &b = edited.settings;
    switch (stored.kind) {
        case Kind::Custom:
        case Kind::Azure:
            return a.base_url == b.base_url;
        case Kind::Bedrock:
            // The region decides the host, and the sign-in fields decide whether the saved bytes
            // are a bearer key or the secret of one particular access key id.
            return a.region == b.region && a.bedrock_auth == b.bedrock_auth &&
                   a.access_key_id == b.access_key_id;
        default:
            // The built-in kinds have fixed origins. Vertex ends up here too, so its key is kept
            // when the region or project changes.
            return true;
    }
}

asio::awaitable<Result<SaveResult>> save_connection(Cloud& cloud, store::Db& db, Connection connection,
                                                    std::optional<std::string> secret) {
    if (secret) {
        const std::string_view trimmed = white_space::trim(*secret);
        // A secret of nothing but white space counts as not given, which lets an edit keep the
        // stored key. The new string is built before the assignment, while the view into the old
        // one is still valid.
        secret = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    }
    if (connection.kind == Kind::Hosted)
        co_return fail("Hosted models come with your account: sign in on the Account page.");
    // Only the kind and the secret are passed on, so other edits to a built-in connection are
    // ignored.
    if (is_builtin_key_kind(connection.kind))
        co_return co_await save_builtin(cloud, db, connection.kind, std::move(secret));
    co_return co_await save_own(cloud, db, std::move(connection), std::move(secret));
}

}  // namespace velmoran::cloud
