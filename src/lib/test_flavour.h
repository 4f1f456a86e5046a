// test_flavour.h: what only the test flavour of the app reads. A window test drives that flavour through
// WebDriver and leads its provider traffic to local fakes; no other flavour, and no build made without
// the test hooks, looks at these settings.
#pragma once
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "framework/dialogs.h"
#include "http/client.h"
#include "updates/app_update.h"

namespace velmoran::lib {

// Whether the start reads the window tests' settings: the test flavour (an identifier ending ".test"),
// in a build that carries the hooks. A release build leaves them out (VELMORAN_TEST_HOOKS off), and
// then no flavour reads them.
bool has_test_hooks(std::string_view identifier);

// Whether this start lets a WebDriver session drive the window: the test flavour given "--automation".
bool automation_requested(std::string_view identifier, std::span<const std::string> args);

// VELMORAN_TEST_DIALOGS: a file whose lines answer the file dialogs in order (framework::ScriptedDialogs
// answer_from), in place of the system's dialogs; null outside the test flavour or when it is not set.
std::shared_ptr<framework::ScriptedDialogs> test_dialogs(std::string_view identifier);

// Where provider requests of a test run go: host names pinned to fakes, and the fakes' CA.
struct ProviderNetwork {
    std::vector<http::HostPin> pins;
    std::string extra_ca_pem;
};

// VELMORAN_TEST_HOSTS: entries "host=address:port" separated by commas, each leading every port of that
// host name to a fake at the loopback address and port while requests keep the real name.
Result<std::vector<http::HostPin>> parse_test_hosts(std::string_view text);

// The provider network of a test run from VELMORAN_TEST_HOSTS and VELMORAN_TEST_CA (a PEM file); none
// outside the test flavour or when neither is set. A setting that can't be used stops the start.
Result<std::optional<ProviderNetwork>> test_provider_network(std::string_view identifier);

// Where the updates of a test run come from: VELMORAN_TEST_UPDATE_ENDPOINT (the updater's record
// address; the package record "linux.json" lies beside it) with VELMORAN_TEST_UPDATE_KEY (the minisign
// public key file in Base64), reached through the provider network's pins and CA, posing as the kind of
// copy VELMORAN_TEST_BUNDLE_KIND names ("deb" or "rpm"). Null outside the test flavour or when the
// endpoint is not set.
Result<std::shared_ptr<app_update::UpdaterSettings>> test_update_settings(std::string_view identifier);

}  // namespace velmoran::lib
