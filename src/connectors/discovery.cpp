/*
 * Turns a server's address into what a browser sign-in to it needs, through a chain of requests in
 * which each answer helps pick the next address. discover_oauth drives the chain: the challenge
 * may name the resource metadata, that document may name the authorization server, and that
 * server's metadata gives the endpoints. The helpers above it cut parameters from the challenge,
 * build candidate addresses and read documents. An unreadable candidate is skipped in silence,
 * while a readable document that names another resource, or lacks usable endpoints or PKCE, ends
 * the chain with an error sentence.
 */
#include "connectors/discovery.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/ascii_case.h"
#include "connectors/custom.h"
#include "web/failure_text.h"

namespace velmoran::custom_connectors {

namespace {

// The first request: one MCP "initialize", sent without a token, only to provoke the challenge.
constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"Velmoran","version":"0.3.0"}}})";

// Both "/mcp/" and "/mcp//" become "/mcp", and "/" becomes empty, which the callers treat as
// having no path. The result is a view into the caller's text and must not outlive it.
std::string_view without_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

// The challenge as it counts: only visible ASCII and tabs, else none at all.
std::string challenge_of(const http::Head& head) {
    // A missing header and a rejected one both give empty text, in which auth_param finds nothing,
    // so discovery goes on with the well-known addresses alone.
    auto value = head.header("WWW-Authenticate");
    if (!value) return {};
    const bool visible = std::all_of(value->begin(), value->end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 32 && b <= 126);
    });
    return visible ? std::string(*value) : std::string();
}

std::size_t find_ignoring_case(std::string_view text, std::string_view what, std::size_t from) {
    // The bound is a sum because text.size() - what.size() would wrap around to a huge number when
    // `what` is the longer of the two.
    for (std::size_t at = from; at + what.size() <= text.size(); ++at)
        if (ascii::equal_ignoring_case(text.substr(at, what.size()), what)) return at;
    return std::string_view::npos;
}

// A metadata document: one JSON object read as T, or none. Every failure only skips the candidate.
template <class T>
boost::asio::awaitable<std::optional<T>> fetch_metadata(const SignInClient& client, const url::Url& address) {
    // The address may come from a document or header the server sent, so it is tested before any
    // request is made to it.
    if (!is_web_address(address)) co_return std::nullopt;
    http::Request request = client.request("GET", address.href());
    request.headers.push_back({"Accept", "application/json"});
    auto answer = co_await read_answer(client, std::move(request));
    if (!answer || !answer->head.success()) co_return std::nullopt;
    // The record reader also takes the array form of a record; a document is an object.
    const std::string_view body = answer->body;
    // These four characters are the white space JSON allows before a value; a body holding nothing
    // else is no document.
    const auto first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || body[first] != '{') co_return std::nullopt;
    auto document = json::from_text<T>(body);
    if (!document) co_return std::nullopt;
    co_return std::move(*document);
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) {
        // The separator depends on `out`, not on the index, so {"read", "write"} gives "read
        // write" and an empty first word leaves no leading space.
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// An endpoint as discovery hands it on: an absolute address the web-address rule accepts.
std::optional<url::Url> accepted(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed || !is_web_address(*parsed)) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

std::optional<std::string> auth_param(std::string_view header, std::string_view name) {
    // The "=" is part of the search, so looking for "scope" doesn't stop at "scopes=".
    const std::string wanted = std::string(name) + "=";
    std::size_t at = 0;
    for (;;) {
        at = find_ignoring_case(header, wanted, at);
        if (at == std::string_view::npos) return std::nullopt;
        // A match inside a longer name, such as "scope=" within "xscope=", is passed over and the
        // search resumes one character later. The first match at a proper boundary decides, even
        // if its value then turns out unusable.
        if (at == 0 || header[at - 1] == ' ' || header[at - 1] == ',') break;
        ++at;
    }
    std::string_view value = header.substr(at + wanted.size());
    if (!value.empty() && value.front() == '"') {
        // The search starts at 1 to skip the opening quote. For "a b" in quotes the closing quote
        // is at 4, so three characters are taken from position 1.
        const auto close = value.find('"', 1);
        if (close == std::string_view::npos) return std::nullopt;
        value = value.substr(1, close - 1);
    } else {
        // With no space or comma left, find_first_of gives npos and substr keeps the whole rest.
        value = value.substr(0, value.find_first_of(", "));
    }
    // An empty value counts as absent, so scope="" in a challenge still lets the metadata
    // documents supply the scope.
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

std::optional<url::Url> well_known_url(const url::Url& base, std::string_view suffix, bool with_path) {
    std::string path = "/.well-known/" + std::string(suffix);
    // The base's path goes after the suffix, not before it: for a base path of "/mcp/" the result
    // ends in "/.well-known/oauth-protected-resource/mcp".
    if (with_path) path += without_trailing_slashes(base.pathname());
    // The leading "/" makes this text replace the base's whole path, and resolving it drops the
    // base's query.
    auto built = url::parse(path, &base);
    if (!built) return std::nullopt;
    return std::move(*built);
}

bool resource_matches(std::string_view resource, const url::Url& server) {
    auto parsed = url::parse(resource);
    if (!parsed || !parsed->origin().same_as(server.origin())) return false;
    const std::string_view own = without_trailing_slashes(parsed->pathname());
    const std::string_view path = without_trailing_slashes(server.pathname());
    // The test of path[own.size()] keeps the prefix on a segment boundary. For a server at
    // "/mcp/v1", "/mcp" matches because character 4 is "/", but "/mc" doesn't because character 3
    // is "p". A resource at the root has an empty path here and matches any path on its origin.
    return path == own || (path.size() > own.size() && path.starts_with(own) && path[own.size()] == '/');
}

std::vector<url::Url> server_metadata_urls(const url::Url& authorization_server) {
    std::vector<url::Url> out;
    // The order matters, as the caller stops at the first readable document: OAuth's form is tried
    // before OpenID Connect's.
    for (std::string_view suffix : {"oauth-authorization-server", "openid-configuration"})
        if (auto built = well_known_url(authorization_server, suffix, true)) out.push_back(std::move(*built));
    const std::string_view path = without_trailing_slashes(authorization_server.pathname());
    if (!path.empty()) {
        // OpenID Connect Discovery puts its suffix after the issuer's path, so "/tenant" is also
        // tried as "/tenant/.well-known/openid-configuration". Without a path this would only
        // repeat the address built above.
        const std::string tail = std::string(path) + "/.well-known/openid-configuration";
        if (auto built = url::parse(tail, &authorization_server)) out.push_back(std::move(*built));
    }
    return out;
}

boost::asio::awaitable<Result<std::optional<Discovery>>> discover_oauth(const SignInClient& client,
                                                                        url::Url server) {
    // 1. The challenge. The answer's body is never read: the transfer goes as soon as the head is in.
    std::string challenge;
    {
        http::Request request = client.request("POST", server.href());
        request.headers.push_back({"Accept", "application/json, text/event-stream"});
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = std::string(kInitialize);
        auto opened = co_await client.client->open(std::move(request), client.redirects());
        // Only a failed transfer ends discovery here. The status isn't looked at, so a challenge
        // counts whatever status it came with.
        if (!opened) co_return fail(web::network_error_text(kServerUnreachable, opened.error()));
        // The value is copied out of the head before the transfer is cancelled.
        challenge = challenge_of((*opened)->head());
        (*opened)->cancel();
    }
    const std::optional<std::string> scope = auth_param(challenge, "scope");

    // 3. Protected-resource metadata; a candidate equal to the one before it is dropped.
    std::vector<url::Url> candidates;
    // For a server at the root, the forms with and without a path are the same address, and this
    // keeps it from being fetched twice.
    auto add = [&candidates](std::optional<url::Url> candidate) {
        if (!candidate) return;
        if (!candidates.empty() && candidates.back().href() == candidate->href()) return;
        candidates.push_back(std::move(*candidate));
    };
    if (auto named = auth_param(challenge, "resource_metadata")) {
        // Resolved against the server, so a relative reference works too; one that can't be parsed
        // is ignored and the well-known addresses still get their turn.
        auto resolved = url::parse(*named, &server);
        if (resolved) add(std::move(*resolved));
    }
    add(well_known_url(server, "oauth-protected-resource", true));
    add(well_known_url(server, "oauth-protected-resource", false));
    std::optional<ResourceMetadata> resource_metadata;
    for (const auto& candidate : candidates) {
        // Each round overwrites the last result, so after the loop this holds the first readable
        // document, or none if every candidate failed.
        resource_metadata = co_await fetch_metadata<ResourceMetadata>(client, candidate);
        if (resource_metadata) break;
    }

    // 4. The resource must name this server.
    std::string resource = server.href();
    // Without a document, or with one that names no resource, the server's own address stays the
    // resource.
    if (resource_metadata && resource_metadata->resource) {
        if (!resource_matches(*resource_metadata->resource, server))
            co_return fail(fmt::format(fmt::runtime(kOtherResourceText), *resource_metadata->resource));
        // Kept exactly as the document spells it, not in the parsed form used for the comparison.
        resource = *resource_metadata->resource;
    }

    // 5. The authorization server: the first one named (parsed without a base), else this origin's root.
    std::optional<url::Url> authorization_server;
    if (resource_metadata && !resource_metadata->authorization_servers.empty()) {
        // Only the first entry is considered; if it can't be parsed, discovery fails instead of
        // trying the next one.
        auto named = url::parse(resource_metadata->authorization_servers.front());
        if (!named) co_return fail(std::string(kBadAuthorizationServerText));
        authorization_server = std::move(*named);
    } else {
        auto root = url::parse("/", &server);
        if (!root) co_return std::optional<Discovery>{};
        authorization_server = std::move(*root);
    }

    // 6. Its metadata; none readable is nothing found.
    std::optional<ServerMetadata> metadata;
    for (const auto& address : server_metadata_urls(*authorization_server)) {
        metadata = co_await fetch_metadata<ServerMetadata>(client, address);
        if (metadata) break;
    }
    // An empty result is not an error: it tells the caller that no sign-in was found, apart from
    // one that was found and refused.
    if (!metadata) co_return std::optional<Discovery>{};

    // 7. PKCE with S256 (exactly) whenever the server lists its methods, and acceptable endpoints.
    if (const auto& methods = metadata->code_challenge_methods_supported) {
        // The comparison is case-sensitive, and a list that is present but empty is refused as
        // well.
        if (std::find(methods->begin(), methods->end(), "S256") == methods->end())
            co_return fail(std::string(kNoPkceText));
    }
    auto authorization_endpoint = accepted(metadata->authorization_endpoint);
    auto token_endpoint = accepted(metadata->token_endpoint);
    // Both endpoints are required, since the browser goes to one and the code is redeemed at the
    // other.
    if (!authorization_endpoint || !token_endpoint) co_return fail(std::string(kNotHttpsText));

    // 8, 9. The scope, and the rest as the documents give it.
    Discovery found;
    found.authorization_endpoint = std::move(*authorization_endpoint);
    found.token_endpoint = std::move(*token_endpoint);
    found.resource = std::move(resource);
    found.issuer = metadata->issuer;
    // Registration is optional, so an address that isn't accepted is dropped here without failing
    // the discovery.
    if (metadata->registration_endpoint)
        found.registration_endpoint = accepted(*metadata->registration_endpoint);
    found.client_id_metadata_documents = metadata->client_id_metadata_document_supported;
    // The challenge's scope wins, then the resource's list, then the authorization server's. An
    // empty list falls through to the next source, and if all are empty the scope stays unset.
    if (scope) {
        found.scope = scope;
    } else if (std::string words = resource_metadata ? joined(resource_metadata->scopes_supported) : "";
               !words.empty()) {
        found.scope = std::move(words);
    } else if (std::string listed = joined(metadata->scopes_supported); !listed.empty()) {
        found.scope = std::move(listed);
    }
    co_return std::optional<Discovery>(std::move(found));
}

}  // namespace velmoran::custom_connectors
