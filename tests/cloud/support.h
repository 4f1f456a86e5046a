// support.h: what the cloud tests share: the app with a main store and a cloud state of the test's
// making, a key store that counts and fails on request, and a runner for the request coroutines.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include "cloud/connections.h"
#include "keychain/keychain.h"
#include "lib/setup.h"
#include "store/store.h"
#include "support/test_app.h"

namespace velmoran::cloud_test {

// The credential store of the private keyring session (tests/support/with-keyring.sh), as the app reaches
// it, with every read counted and writes or deletes that fail when asked to.
class CountingKeys final : public cloud::KeyStore {
public:
    explicit CountingKeys(std::string service)
        : service_(service), system_(cloud::system_key_store(service)) {}

    std::optional<std::string> read(std::string_view entry, bool text) override {
        ++reads;
        if (pretend_locked) return std::nullopt;
        return system_->read(entry, text);
    }
    std::vector<std::optional<std::string>> read_all(std::span<const Entry> entries) override {
        reads += static_cast<int>(entries.size());
        if (pretend_locked) return std::vector<std::optional<std::string>>(entries.size());
        return system_->read_all(entries);
    }
    keychain::KeychainResult<void> write(std::string_view entry, std::string_view bytes, bool text) override {
        if (failing_writes) return tl::unexpected(keychain::KeychainError::other(*failing_writes));
        return system_->write(entry, bytes, text);
    }
    keychain::KeychainResult<void> remove(std::string_view entry) override {
        if (failing_deletes) return tl::unexpected(keychain::KeychainError::other(*failing_deletes));
        return system_->remove(entry);
    }
    // A locked store, as the system's reads it: nothing can be read, and it says it is locked.
    bool locked() override { return pretend_locked; }

    const std::string& service() const { return service_; }

    std::atomic<int> reads{0};
    std::optional<std::string> failing_writes;
    std::optional<std::string> failing_deletes;
    std::atomic<bool> pretend_locked{false};

private:
    std::string service_;
    std::shared_ptr<cloud::KeyStore> system_;
};

// Settings of one kind, as a save builds them.
inline cloud::Settings at_address(std::string base_url) {
    cloud::Settings s;
    s.base_url = std::move(base_url);
    return s;
}
inline cloud::Settings bedrock_settings(std::string region, std::string auth = {},
                                        std::string access_key_id = {}) {
    cloud::Settings s;
    s.region = std::move(region);
    s.bedrock_auth = std::move(auth);
    s.access_key_id = std::move(access_key_id);
    return s;
}
inline cloud::Settings vertex_settings(std::string region, std::string project_id,
                                       std::string client_email = {}, std::string private_key_id = {}) {
    cloud::Settings s;
    s.region = std::move(region);
    s.project_id = std::move(project_id);
    s.client_email = std::move(client_email);
    s.private_key_id = std::move(private_key_id);
    return s;
}

// Options whose requests name `origin` for the account website.
inline cloud::CloudOptions with_account_origin(std::string origin) {
    cloud::CloudOptions options;
    options.website.origin = std::move(origin);
    options.website.service = "unused";
    return options;
}

inline void require_keyring() {
    if (std::getenv("VELMORAN_TEST_KEYRING") == nullptr)
        FAIL() << "run this test through tests/support/with-keyring.sh, which provides a private keyring";
}

// The app as the frontend reaches it, with its main store and a cloud state built from `stored` (the
// text of "cloud.connections" before start-up) and the test's key store.
class CloudApp {
public:
    explicit CloudApp(std::optional<std::string> stored = std::nullopt, cloud::CloudOptions options = {})
        : app_(handled_by_the_command_table()) {
        const auto& paths = app_.app().paths();
        std::filesystem::create_directories(paths.data_dir);
        auto connection = store::open_database(paths.data_dir / store::kFileName);
        if (!connection) throw std::runtime_error(connection.error().message);
        db_ = std::make_shared<store::Db>(std::move(*connection), app_.app().clock());
        if (stored)
            (void)db_->with(
                [&](store::Connection& c) { return store::put_setting(c, cloud::kConnectionsKey, *stored); });
        // A service of its own, so that keys one test leaves in the session's keyring are not another's.
        static std::atomic<int> apps{0};
        keys_ = std::make_shared<CountingKeys>(fmt::format("{}.{}", paths.app_id, ++apps));
        if (!options.keys) options.keys = keys_;
        auto state = cloud::load_connections(*db_, std::move(options));
        if (!state) throw std::runtime_error(state.error().message);
        cloud_ = *state;
        app_.app().manage(cloud_);
        app_.app().manage(db_);
    }

    std::string invoke(std::string_view name, std::string_view payload = "{}") {
        return app_.invoke(name, payload);
    }
    std::string invoke_error(std::string_view name, std::string_view payload = "{}") {
        return app_.invoke_error(name, payload);
    }

    // The stored text of "cloud.connections", or "<none>".
    std::string stored() {
        auto value =
            db_->with([](store::Connection& c) { return store::get_setting(c, cloud::kConnectionsKey); });
        if (!value || !*value || !**value) return "<none>";
        return ***value;
    }

    cloud::Cloud& cloud() { return *cloud_; }
    store::Db& db() { return *db_; }
    CountingKeys& keys() { return *keys_; }
    testing::TestApp& test_app() { return app_; }

private:
    static testing::TestApp::Options handled_by_the_command_table() {
        testing::TestApp::Options options;
        options.handler = lib::dispatch_command;
        return options;
    }

    testing::TestApp app_;
    std::shared_ptr<store::Db> db_;
    std::shared_ptr<CountingKeys> keys_;
    std::shared_ptr<cloud::Cloud> cloud_;
};

inline std::string run_command(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
    return out;
}

// A service account's RSA key made for this run: its PKCS#8 DER bytes and the public half as PEM.
struct ServiceAccountKey {
    std::string der, public_pem;
};

inline const ServiceAccountKey& service_account_key() {
    static const ServiceAccountKey key = [] {
        auto dir = std::filesystem::temp_directory_path() / fmt::format("velmoran-sa-{}", ::getpid());
        std::filesystem::create_directories(dir);
        const std::string pem = (dir / "key.pem").string();
        run_command("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + pem +
                    " 2>/dev/null");
        ServiceAccountKey out;
        out.der = run_command("openssl pkcs8 -topk8 -nocrypt -outform DER -in " + pem);
        out.public_pem = run_command("openssl pkey -pubout -in " + pem);
        std::filesystem::remove_all(dir);
        return out;
    }();
    return key;
}

// Runs a coroutine to its end on an executor of its own. The context is kept running while the
// coroutine waits for the HTTP client's thread, which owes it nothing until its answer comes.
template <class T>
T run(boost::asio::awaitable<T> work) {
    boost::asio::io_context context;
    auto guard = boost::asio::make_work_guard(context);
    auto future = boost::asio::co_spawn(context, std::move(work), boost::asio::use_future);
    std::thread runner([&] { context.run(); });
    struct Join {
        boost::asio::io_context& context;
        std::thread& runner;
        ~Join() {
            context.stop();
            runner.join();
        }
    } join{context, runner};
    return future.get();
}

}  // namespace velmoran::cloud_test
