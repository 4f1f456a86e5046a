// updater.h: the updater plugin. It finds an update of the whole app, fetches it with its signature
// checked, and installs it its own way; the frontend reaches its check as "plugin:updater|check", and
// what it found waits in a resource table under the id the check answered.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmoran::framework {

class App;

class Updater {
public:
    virtual ~Updater() = default;
    // The update description (a JSON object) when there is an update; none when there is none.
    virtual Result<std::optional<std::string>> check() = 0;
    // Told of each chunk of the answer before it is kept: its length and the announced total.
    using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
    // The whole archive, only once its signature has been checked.
    virtual Result<std::vector<std::uint8_t>> download(const std::string& update,
                                                       const OnChunk& on_chunk) = 0;
    virtual Result<void> install(const std::string& update, const std::vector<std::uint8_t>& archive) = 0;
};

// A copy on Linux is updated by its package manager, or not at all: this updater never finds anything.
class NoUpdates final : public Updater {
public:
    Result<std::optional<std::string>> check() override { return std::optional<std::string>{}; }
    Result<std::vector<std::uint8_t>> download(const std::string&, const OnChunk&) override {
        return fail("There is no update to download.");
    }
    Result<void> install(const std::string&, const std::vector<std::uint8_t>&) override {
        return fail("There is no update to install.");
    }
};

// Managed state: the updater and the descriptions its checks found, by resource id.
class UpdaterPlugin {
public:
    explicit UpdaterPlugin(std::shared_ptr<Updater> updater) : updater_(std::move(updater)) {}
    Updater& updater() { return *updater_; }
    std::uint32_t keep(std::string description);
    // The description under `rid`, or "The resource id {rid} is invalid.".
    Result<std::string> lookup(std::uint32_t rid) const;

private:
    std::shared_ptr<Updater> updater_;
    mutable std::mutex mutex_;
    std::uint32_t next_rid_ = 1;
    std::map<std::uint32_t, std::string> resources_;
};

// Manages the plugin's state and serves "plugin:updater|check": null when there is no update, else
// {"rid": the description's resource id, "update": the description}. Runs once per app.
void install_updater(App& app, std::shared_ptr<Updater> updater);

}  // namespace velmoran::framework
