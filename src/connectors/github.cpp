/*
 * Supplies the built-in GitHub settings and works out from the stored connections how a
 * connector's server is reached and what it is called.
 */
#include "connectors/github.h"

#include "connectors/storage.h"

namespace velmoran::connectors {

// The initialisers are positional and must keep the order of GitHubSettings' fields.
const GitHubSettings& builtin_github() {
    static const GitHubSettings settings{
        VELMORAN_GITHUB_HOST,         VELMORAN_GITHUB_API_ORIGIN,         VELMORAN_GITHUB_CLOUD_DOMAIN,
        VELMORAN_GITHUB_EXAMPLE_HOST, VELMORAN_GITHUB_EXAMPLE_CLOUD_HOST, VELMORAN_GITHUB_MCP_ENDPOINT,
        VELMORAN_GITHUB_TOOLSETS,     VELMORAN_GITHUB_MCP_IMAGE,          VELMORAN_GITHUB_CLIENT_ID,
    };
    return settings;
}

Result<Transport> transport_of(const std::vector<Connection>& list, std::string_view id,
                               std::string_view account) {
    const Connection* record = find_connection(list, id, account);
    // Decided before the record is examined, so GitHub without a record gets a transport with no
    // host.
    if (id == kGitHubId) return GitHubTransport{record ? record->host : std::nullopt};
    if (record && record->name) {
        // A record with both a url and a command is reached by its url.
        if (record->url) return HttpTransport{*record->name, *record->url};
        if (record->command) return LocalTransport{*record->name, *record->command, record->args};
    }
    return fail(std::string(kNotConnectedText));
}

std::string display_name(const Transport& transport) {
    if (const auto* http = std::get_if<HttpTransport>(&transport)) return http->name;
    if (const auto* local = std::get_if<LocalTransport>(&transport)) return local->name;
    return std::string(kGitHubName);
}

}  // namespace velmoran::connectors
