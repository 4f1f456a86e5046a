// server_config.h: the account's settings as the website last served them, cached in "config.json" in
// the app's data folder so the frontend has them when the website can't be reached. The core never
// reads a field of them.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/account.h"
#include "json/value.h"

namespace velmoran::server_config {

inline constexpr std::string_view kFileName = "config.json";
inline constexpr std::string_view kConfigPath = "api/config/me";
inline constexpr std::string_view kDefaultPlatform = "linux";
inline constexpr std::string_view kDefaultAppVersion = VELMORAN_VERSION;
// The settings are a convenience: a slow website must not hold the frontend up for the client's 12 s.
inline constexpr auto kFetchLimit = std::chrono::seconds(10);

// data_dir/config.json; none when the data folder is not known (empty).
std::optional<std::filesystem::path> config_path(const std::filesystem::path& data_dir);

// The object in the file; null when it is missing, unreadable, not JSON or not an object.
json::Value load(const std::filesystem::path& path);

// Writes the value compactly, keys sorted, through "config.json.tmp" and a rename. Failures are logged,
// never returned: the cache is only ever a fallback.
void save(const std::filesystem::path& path, const json::Value& value);

// Removes "config.json"; every failure, a missing file included, is ignored.
void remove(const std::filesystem::path& data_dir);

// `address` with "platform" and then "appVersion" appended as a form-encoded query.
std::string config_query(std::string_view address, std::string_view platform, std::string_view app_version);

// Fetches the settings for the platform and version (blank ones take the defaults), caches a 2xx JSON
// object and returns it; in every other case returns the cache (null without one). Never fails.
boost::asio::awaitable<json::Value> fetch(account::Website site, std::filesystem::path data_dir,
                                          std::optional<std::string> platform,
                                          std::optional<std::string> app_version);

namespace testing {
// Where a save stands when the hook is called: Entered before it waits for its turn, Writing once the
// temporary file is open and empty and before any text is in it.
enum class SaveStage { Entered, Writing };
// Called at each stage of every save (empty: none). Lets a test hold one save half-way while another
// starts.
void set_save_hook(std::function<void(SaveStage)> hook);
}  // namespace testing

}  // namespace velmoran::server_config
