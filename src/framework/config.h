// config.h: everything the framework knows about the application, fixed at build time: identity, the
// one window, the content security policy, plugin settings and package information.
#pragma once
#include <array>
#include <string_view>

namespace velmoran::framework::config {

inline constexpr std::string_view kProductName = "Velmoran";
inline constexpr std::string_view kVersion = VELMORAN_VERSION;
inline constexpr std::string_view kAppId = VELMORAN_APP_ID;

struct WindowConfig {
    std::string_view label;
    std::string_view url;
    std::string_view title;
    int width;
    int height;
    int min_width;
    int min_height;
    // The remaining window settings keep the framework's defaults: created visible and focused at start,
    // resizable, decorated, not centred, no maximum size, drops delivered to the drop listener.
    bool resizable = true;
    bool drops_enabled = true;
};

inline constexpr WindowConfig kMainWindow{"main", "index.html", "Velmoran", 1200, 800, 720, 480};

// The page may load scripts only from its own origin and reach nothing beyond it and the IPC channel:
// every network access goes through the core's commands.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "media-src 'self' blob:; connect-src 'self' ipc: http://ipc.localhost";
static_assert(kContentSecurityPolicy.size() == 169);

// The origin the main page is served from; the only origin whose calls and events the bridge admits.
inline constexpr std::string_view kAppOrigin = "app://localhost";

inline constexpr std::string_view kDevServerUrl = "http://localhost:1420/";
inline constexpr std::string_view kFrontendDist = "../dist";

inline constexpr std::array<std::string_view, 5> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

// The deep-link scheme that opens the application or reaches the running instance.
inline constexpr std::string_view kDeepLinkScheme = "velmoran";

// Plugin settings as the framework's plugins read them: deep-link's scheme list and the updater's key,
// endpoint and installer mode. The key is a minisign public key file in Base64 (152 characters).
inline constexpr std::string_view kPluginSettings =
    R"({"deep-link":{"desktop":{"schemes":["velmoran"]}},)"
    R"("updater":{"pubkey":"dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDQ1NkQ0MTJCMUY1NjREQTEKUldTaFRWWWZLMEZ0UlMxbTRKcGcxT3ZUWkYxVzRoRzlLR2o4UU1qRXR1MEU2djZNRGZ5c0FGTlkK",)"
    R"("endpoints":["https://downloads.velmoran.app/latest/update-{{target}}-{{arch}}.json"],)"
    R"("windows":{"installMode":"passive"}}})";

struct PackageInfo {
    std::string_view name;
    std::string_view version;
    std::string_view description;
    std::string_view authors;
    std::string_view crate_name;
};

inline constexpr PackageInfo kPackage{kProductName, kVersion, "Velmoran desktop assistant", "Mira Halvorsen",
                                      "velmoran"};

}  // namespace velmoran::framework::config
