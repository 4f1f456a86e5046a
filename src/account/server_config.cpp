/*
 * Fetches the account's settings as JSON and keeps the last good answer on disk to fall back on.
 * `fetch` sends an authorised request; a 2xx object is handed to `save` and returned, and every
 * other outcome ends in `load`, so callers get an object or null and no error. `save` writes a
 * temporary file and renames it over the cache, one save at a time. The mutexes and the test hook
 * are shared by the whole process.
 */
#include "account/server_config.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/white_space.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "url/form.h"

namespace velmoran::server_config {

namespace {

constexpr std::string_view kTarget = "velmoran_lib::server_config";
constexpr std::string_view kTemporaryName = "config.json.tmp";

// Two saves share the one temporary name. Unguarded, the second would truncate the file the first is
// still writing, and the first's rename could then install a mix of both answers.
std::mutex& save_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::mutex hook_mutex;
std::function<void(testing::SaveStage)> save_hook;

void call_hook(testing::SaveStage stage) {
    std::function<void(testing::SaveStage)> hook;
    {
        const std::lock_guard lock(hook_mutex);
        // Copied out so the hook runs with no lock held: it may block for long, or set another
        // hook, without stalling other saves at this mutex.
        hook = save_hook;
    }
    if (hook) hook(stage);
}

std::string errno_text() {
    // Later calls can overwrite errno, so this has to be called straight after the operation that
    // failed.
    return std::error_code(errno, std::system_category()).message();
}

// A blank or missing argument takes the default.
std::string or_default(const std::optional<std::string>& given, std::string_view fallback) {
    // Trimming only decides whether the text is blank; the value goes out as given, so " mac "
    // keeps its spaces.
    if (given && !white_space::trim(*given).empty()) return *given;
    return std::string(fallback);
}

}  // namespace

std::optional<std::filesystem::path> config_path(const std::filesystem::path& data_dir) {
    if (data_dir.empty()) return std::nullopt;
    return data_dir / kFileName;
}

json::Value load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return nullptr;
    // An empty file gives an empty text, which isn't JSON, so it ends as null just like a missing
    // one.
    auto value = json::parse(text.str());
    if (!value || !value->is_object()) return nullptr;
    return std::move(*value);
}

void save(const std::filesystem::path& path, const json::Value& value) {
    call_hook(testing::SaveStage::Entered);
    const std::filesystem::path folder = path.parent_path();
    const std::filesystem::path temporary = folder / kTemporaryName;
    // Turned into text before the lock is taken, so other saves wait for file work only.
    const std::string text = json::to_text(value);

    const std::lock_guard lock(save_mutex());
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        log::warn(kTarget, "could not save the account settings: {}", error.message());
        return;
    }
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            log::warn(kTarget, "could not save the account settings: {}", errno_text());
            return;
        }
        call_hook(testing::SaveStage::Writing);
        out << text;
        // Closing flushes what is still buffered, so a full disk shows in the stream's state here.
        // Left to the destructor, that failure would go unseen and the rename would install a
        // cut-off file.
        out.close();
        if (!out) {
            log::warn(kTarget, "could not save the account settings: {}", errno_text());
            return;
        }
    }
    // The old cache stays in place until this step, so any earlier failure leaves it as it was.
    // Both names are in one folder, so the file is renamed and not copied.
    std::filesystem::rename(temporary, path, error);
    if (error) log::warn(kTarget, "could not save the account settings: {}", error.message());
}

void remove(const std::filesystem::path& data_dir) {
    if (auto path = config_path(data_dir)) {
        std::error_code ignored;
        std::filesystem::remove(*path, ignored);
    }
}

std::string config_query(std::string_view address, std::string_view platform, std::string_view app_version) {
    const url::FormPairs pairs{{"platform", std::string(platform)}, {"appVersion", std::string(app_version)}};
    std::string out(address);
    // "a/b" becomes "a/b?platform=linux&appVersion=0.3.0", while "a/b?x=1" becomes
    // "a/b?x=1&platform=linux&appVersion=0.3.0".
    out.push_back(out.find('?') == std::string::npos ? '?' : '&');
    out += url::form_encode(pairs);
    return out;
}

boost::asio::awaitable<json::Value> fetch(account::Website site, std::filesystem::path data_dir,
                                          std::optional<std::string> platform,
                                          std::optional<std::string> app_version) {
    const std::string chosen_platform = or_default(platform, kDefaultPlatform);
    const std::string chosen_version = or_default(app_version, kDefaultAppVersion);
    const std::optional<std::filesystem::path> path = config_path(data_dir);
    // The file is read only at the moment of falling back, so a save that ended while the request
    // was under way is seen.
    auto cached = [&path]() -> json::Value { return path ? load(*path) : json::Value(nullptr); };

    // No token, a token that can't be read, an origin or a client that can't be had: the cache.
    auto prepared = account::authorized_request(site, "GET", kConfigPath);
    if (!prepared) co_return cached();
    prepared->request.url = config_query(prepared->request.url, chosen_platform, chosen_version);
    prepared->request.limits.total = kFetchLimit;

    http::Outcome<http::Response> answer = co_await prepared->client->fetch(std::move(prepared->request));
    if (!answer || !answer->head.success()) co_return cached();
    auto value = json::parse(answer->body);
    if (!value || !value->is_object()) co_return cached();
    // A failed save is only logged, so the fresh settings are returned even when the disk refuses
    // them.
    if (path) save(*path, *value);
    co_return std::move(*value);
}

namespace testing {
void set_save_hook(std::function<void(SaveStage)> hook) {
    const std::lock_guard lock(hook_mutex);
    save_hook = std::move(hook);
}
}  // namespace testing

}  // namespace velmoran::server_config
