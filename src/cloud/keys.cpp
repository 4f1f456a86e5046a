// keys.cpp: the connections' keys in the system's credential store, under the app identifier.
#include <memory>
#include <string>
#include <vector>

#include "cloud/connections.h"
#include "keychain/keychain.h"
#include "keychain/service_probe.h"

namespace velmoran::cloud {

namespace {

class SystemKeyStore final : public KeyStore {
public:
    explicit SystemKeyStore(std::string service) : service_(std::move(service)) {}

    // Read for every request a connection makes, so a read within seconds of the last is answered from
    // memory; the lists (read_all) always ask the store.
    std::optional<std::string> read(std::string_view entry, bool text) override {
        auto bytes = keychain::read_secret_recent(service_, entry, text);
        if (!bytes) return std::nullopt;
        return std::move(*bytes);
    }
    std::vector<std::optional<std::string>> read_all(std::span<const Entry> entries) override {
        std::vector<keychain::Wanted> wanted;
        wanted.reserve(entries.size());
        for (const Entry& e : entries)
            wanted.push_back({e.entry, e.text});
        std::vector<std::optional<std::string>> out;
        out.reserve(entries.size());
        for (auto& bytes : keychain::read_secrets(service_, wanted))
            out.push_back(bytes ? std::optional<std::string>(std::move(*bytes)) : std::nullopt);
        return out;
    }
    keychain::KeychainResult<void> write(std::string_view entry, std::string_view bytes, bool text) override {
        return text ? keychain::write_secret(service_, entry, bytes)
                    : keychain::write_secret_raw(service_, entry, bytes);
    }
    keychain::KeychainResult<void> remove(std::string_view entry) override {
        return keychain::delete_secret(service_, entry);
    }
    bool locked() override { return keychain::default_collection_locked(); }

private:
    std::string service_;
};

}  // namespace

std::shared_ptr<KeyStore> system_key_store(std::string service) {
    return std::make_shared<SystemKeyStore>(std::move(service));
}

}  // namespace velmoran::cloud
