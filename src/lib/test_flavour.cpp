/*
 * Turns the window tests' environment variables into dialogs, host pins and updater settings. The
 * readers of the environment first ask has_test_hooks and give an empty result when it says no,
 * before any variable is looked at. An unset main variable gives the same empty result, while a
 * malformed value is an error. The update settings also call the provider network reader, so
 * updates and provider requests share one set of pins and one CA.
 */
#include "lib/test_flavour.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "json/writer.h"

namespace velmoran::lib {

namespace {

constexpr std::string_view kTestSuffix = ".test";
constexpr std::string_view kAutomationSwitch = "--automation";
// Only a machine-local fake may stand in for a provider: a pin never leads anywhere off this computer.
bool loopback_literal(const std::string& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Result<http::HostPin> parse_entry(std::string_view entry) {
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos || equals == 0)
        return fail("VELMORAN_TEST_HOSTS: \"{}\" is not host=address:port", entry);
    http::HostPin pin;
    pin.host = std::string(entry.substr(0, equals));
    std::string_view target = entry.substr(equals + 1);
    // The last colon splits off the port, since an IPv6 address has colons of its own:
    // "[::1]:8443" gives "[::1]" and "8443", and the brackets are then stripped because inet_pton
    // doesn't accept them.
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos) return fail("VELMORAN_TEST_HOSTS: \"{}\" names no port", entry);
    std::string_view address = target.substr(0, colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    pin.address = std::string(address);
    if (!loopback_literal(pin.address))
        return fail("VELMORAN_TEST_HOSTS: \"{}\" is not a loopback address", pin.address);
    const std::string_view port = target.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so "80x" is caught by the end check; an empty port
    // sets ec, and 70000 fits an unsigned but fails the range test. The cast below therefore can't
    // truncate.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
        return fail("VELMORAN_TEST_HOSTS: \"{}\" is not a port", port);
    pin.connect_port = static_cast<std::uint16_t>(value);
    return pin;
}

}  // namespace

bool has_test_hooks(std::string_view identifier) {
#if VELMORAN_TEST_HOOKS
    return identifier.ends_with(kTestSuffix);
#else
    (void)identifier;
    return false;
#endif
}

bool automation_requested(std::string_view identifier, std::span<const std::string> args) {
    if (!has_test_hooks(identifier) || args.empty()) return false;
    // The search skips the program's path at index 0; the empty check above keeps begin() + 1
    // within the span.
    return std::find(args.begin() + 1, args.end(), kAutomationSwitch) != args.end();
}

std::shared_ptr<framework::ScriptedDialogs> test_dialogs(std::string_view identifier) {
    if (!has_test_hooks(identifier)) return nullptr;
    const char* file = std::getenv("VELMORAN_TEST_DIALOGS");
    if (!file || !*file) return nullptr;
    auto dialogs = std::make_shared<framework::ScriptedDialogs>();
    dialogs->answer_from(file);
    return dialogs;
}

Result<std::vector<http::HostPin>> parse_test_hosts(std::string_view text) {
    std::vector<http::HostPin> pins;
    while (!text.empty()) {
        const auto comma = text.find(',');
        std::string_view entry = text.substr(0, comma);
        // Without a comma, substr(0, npos) has already taken the whole rest, and emptying the text
        // ends the loop.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        // Doubled or trailing commas are tolerated, and an empty text yields no pins.
        if (entry.empty()) continue;
        pins.push_back(TRY(parse_entry(entry)));
    }
    return pins;
}

Result<std::optional<ProviderNetwork>> test_provider_network(std::string_view identifier) {
    if (!has_test_hooks(identifier)) return std::nullopt;
    const char* hosts = std::getenv("VELMORAN_TEST_HOSTS");
    const char* ca = std::getenv("VELMORAN_TEST_CA");
    if ((!hosts || !*hosts) && (!ca || !*ca)) return std::nullopt;
    ProviderNetwork network;
    if (hosts) network.pins = TRY(parse_test_hosts(hosts));
    if (ca && *ca) {
        std::ifstream file(ca, std::ios::binary);
        network.extra_ca_pem.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        // istreambuf_iterator doesn't touch the stream's state flags, so this catches a file that
        // failed to open; an empty file falls to the PEM check below.
        if (!file.good() && !file.eof()) return fail("VELMORAN_TEST_CA: cannot read {}", ca);
        if (network.extra_ca_pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
            return fail("VELMORAN_TEST_CA: {} holds no PEM certificate", ca);
    }
    return network;
}

Result<std::shared_ptr<app_update::UpdaterSettings>> test_update_settings(std::string_view identifier) {
    if (!has_test_hooks(identifier)) return nullptr;
    const char* endpoint = std::getenv("VELMORAN_TEST_UPDATE_ENDPOINT");
    if (!endpoint || !*endpoint) return nullptr;
    const char* key = std::getenv("VELMORAN_TEST_UPDATE_KEY");
    if (!key || !*key) return fail("VELMORAN_TEST_UPDATE_KEY is needed beside VELMORAN_TEST_UPDATE_ENDPOINT");
    const char* kind = std::getenv("VELMORAN_TEST_BUNDLE_KIND");
    const std::string_view kind_text = kind ? kind : "";
    if (kind_text != "deb" && kind_text != "rpm")
        return fail("VELMORAN_TEST_BUNDLE_KIND: \"deb\" or \"rpm\"");
    auto settings = std::make_shared<app_update::UpdaterSettings>();
    // Doubled braces are fmt's escape for literal ones. Key K and endpoint E give
    // {"updater":{"pubkey":"K","endpoints":["E"]}}, the values going through the JSON writer for
    // their quoting.
    settings->plugin_settings = fmt::format(R"({{"updater":{{"pubkey":{},"endpoints":[{}]}}}})",
                                            json::to_text(json::Value(std::string(key))),
                                            json::to_text(json::Value(std::string(endpoint))));
    auto network = TRY(test_provider_network(identifier));
    if (network) {
        settings->pins = network->pins;
        settings->extra_ca_pem = network->extra_ca_pem;
    }
    const bool deb = kind_text == "deb";
    settings->probes.appimage_variable = [] { return std::optional<std::string>(); };
    // Exactly one of the two package probes says yes, whatever path is asked about. The flag is
    // captured by value because the probes outlive this call.
    settings->probes.dpkg_owns = [deb](const std::filesystem::path&) { return deb; };
    settings->probes.rpm_owns = [deb](const std::filesystem::path&) { return !deb; };
    return settings;
}

}  // namespace velmoran::lib
