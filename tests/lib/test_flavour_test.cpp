/*
 * Checks that the switches and environment variables meant for automated tests work under the test
 * identifier and are ignored under the built-in and development ones. Plain tests cover the
 * command line switch and the parsing of host pins. The others use a fixture that empties the
 * variables first and restores them afterwards, so each test sets exactly what it needs. Most of
 * those first ask with the other identifiers while the variables are set, then with the test one,
 * and then break one variable at a time to see the error.
 */
#include "lib/test_flavour.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/setup.h"
#include "support/temp_dir.h"

namespace velmoran::lib {
namespace {

TEST(TestFlavour, OnlyTheTestIdentifierHonoursTheAutomationSwitch) {
    struct Case {
        std::string_view identifier;
        std::vector<std::string> args;
        bool expected;
    };
    // The identifier must match as a whole: the last row only begins like the test identifier and
    // is refused.
    const Case cases[] = {
        {kTestAppIdentifier, {"velmoran", "--automation"}, true},
        {kTestAppIdentifier, {"velmoran", "velmoran://open", "--automation"}, true},
        {kTestAppIdentifier, {"velmoran"}, false},
        // The program's own name is no switch, nor is a longer word.
        {kTestAppIdentifier, {"--automation"}, false},
        {kTestAppIdentifier, {"velmoran", "--automation=1"}, false},
        {kDevAppIdentifier, {"velmoran", "--automation"}, false},
        {kBuiltinAppIdentifier, {"velmoran", "--automation"}, false},
        {"com.velmoran.app.testing", {"velmoran", "--automation"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(automation_requested(c.identifier, c.args), c.expected)
            << c.identifier << " " << c.args.back();
}

TEST(TestFlavour, ReadsHostPinsToLoopbackFakes) {
    // The empty item between the two commas is skipped. Brackets keep the colons of an IPv6
    // address apart from the one before the port, and are not part of the parsed address.
    auto pins = parse_test_hosts("api.anthropic.com=127.0.0.1:40123,,models.example.test=[::1]:8443");
    ASSERT_TRUE(pins) << pins.error().message;
    ASSERT_EQ(pins->size(), 2u);
    EXPECT_EQ((*pins)[0].host, "api.anthropic.com");
    EXPECT_EQ((*pins)[0].address, "127.0.0.1");
    // The text gives only the port to connect to, 40123 here, so the port of the pinned host stays
    // 0.
    EXPECT_EQ((*pins)[0].port, 0);
    EXPECT_EQ((*pins)[0].connect_port, 40123);
    EXPECT_EQ((*pins)[1].host, "models.example.test");
    EXPECT_EQ((*pins)[1].address, "::1");
    EXPECT_EQ((*pins)[1].connect_port, 8443);
    // Empty text is a valid list without pins, not an error.
    EXPECT_TRUE(parse_test_hosts("")->empty());
}

TEST(TestFlavour, RefusesPinsThatAreNotHostToLoopbackPort) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // Ports run from 1 to 65535, so 0 and 65536 fail just outside both ends, and 44x fails
    // although it begins with digits. The address must be a literal: localhost is refused without
    // being looked up. In the last row the first pin is good, yet the bad second one refuses the
    // whole list.
    const Case cases[] = {
        {"api.openai.com", "VELMORAN_TEST_HOSTS: \"api.openai.com\" is not host=address:port"},
        {"=127.0.0.1:1", "VELMORAN_TEST_HOSTS: \"=127.0.0.1:1\" is not host=address:port"},
        {"a=127.0.0.1", "VELMORAN_TEST_HOSTS: \"a=127.0.0.1\" names no port"},
        {"a=10.0.0.1:443", "VELMORAN_TEST_HOSTS: \"10.0.0.1\" is not a loopback address"},
        {"a=localhost:443", "VELMORAN_TEST_HOSTS: \"localhost\" is not a loopback address"},
        {"a=[2001:db8::1]:443", "VELMORAN_TEST_HOSTS: \"2001:db8::1\" is not a loopback address"},
        {"a=127.0.0.1:0", "VELMORAN_TEST_HOSTS: \"0\" is not a port"},
        {"a=127.0.0.1:65536", "VELMORAN_TEST_HOSTS: \"65536\" is not a port"},
        {"a=127.0.0.1:44x", "VELMORAN_TEST_HOSTS: \"44x\" is not a port"},
        {"a=127.0.0.1:1,b", "VELMORAN_TEST_HOSTS: \"b\" is not host=address:port"},
    };
    for (const auto& c : cases) {
        auto pins = parse_test_hosts(c.text);
        // Stops at the first text wrongly accepted, since error() below needs a failed result.
        ASSERT_FALSE(pins) << c.text;
        EXPECT_EQ(pins.error().message, c.expected) << c.text;
    }
}

// Sets or clears the two variables for one test and restores them after it.
class TestNetworkVariables : public ::testing::Test {
protected:
    // Clears the variables as well as saving them, so a value from the shell that runs the tests
    // cannot change a result.
    void SetUp() override {
        for (const char* name :
             {"VELMORAN_TEST_HOSTS", "VELMORAN_TEST_CA", "VELMORAN_TEST_DIALOGS",
              "VELMORAN_TEST_UPDATE_ENDPOINT", "VELMORAN_TEST_UPDATE_KEY", "VELMORAN_TEST_BUNDLE_KIND"}) {
            const char* value = ::getenv(name);
            // The value is copied before unsetenv, because the pointer from getenv may not outlive
            // a change to the environment.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            // A variable that was unset is removed again and not set to empty text, which getenv
            // would report as present.
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(TestNetworkVariables, AreReadOnlyInTheTestFlavour) {
    testing::TempDir dir;
    const auto ca = dir.path() / "ca.pem";
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before it is read. The body is only a stub: the test relies on the PEM text being loaded
    // without being decoded.
    std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    ::setenv("VELMORAN_TEST_HOSTS", "api.anthropic.com=127.0.0.1:40123", 1);
    ::setenv("VELMORAN_TEST_CA", ca.c_str(), 1);
    for (auto other : {kBuiltinAppIdentifier, kDevAppIdentifier}) {
        auto none = test_provider_network(other);
        // Two layers: the call succeeds, and the optional inside is empty. Other flavours get no
        // network settings, and no error either, even with both variables set.
        ASSERT_TRUE(none) << other;
        EXPECT_FALSE(none->has_value()) << other;
    }
    auto network = test_provider_network(kTestAppIdentifier);
    ASSERT_TRUE(network) << network.error().message;
    ASSERT_TRUE(network->has_value());
    EXPECT_EQ((*network)->pins.size(), 1u);
    EXPECT_TRUE((*network)->extra_ca_pem.starts_with("-----BEGIN CERTIFICATE-----"));

    ::setenv("VELMORAN_TEST_CA", (dir.path() / "missing.pem").c_str(), 1);
    auto missing = test_provider_network(kTestAppIdentifier);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "VELMORAN_TEST_CA: cannot read " + (dir.path() / "missing.pem").string());
    // Opening the stream is enough to create an empty file. It can be read, so the error differs
    // from the one for a missing file.
    std::ofstream(dir.path() / "empty.pem");
    ::setenv("VELMORAN_TEST_CA", (dir.path() / "empty.pem").c_str(), 1);
    auto empty = test_provider_network(kTestAppIdentifier);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message,
              "VELMORAN_TEST_CA: " + (dir.path() / "empty.pem").string() + " holds no PEM certificate");

    ::unsetenv("VELMORAN_TEST_HOSTS");
    ::unsetenv("VELMORAN_TEST_CA");
    // With neither variable set, the test flavour too gets an empty optional.
    auto unset = test_provider_network(kTestAppIdentifier);
    ASSERT_TRUE(unset);
    EXPECT_FALSE(unset->has_value());
}

}  // namespace
}  // namespace velmoran::lib

namespace velmoran::lib {
namespace {

TEST_F(TestNetworkVariables, TheDialogsFileAnswersOnlyTheTestFlavour) {
    testing::TempDir dir;
    std::ofstream(dir.path() / "answers") << "/tmp/picked.txt\n";
    // Without the variable even the test flavour gets no dialogs object.
    EXPECT_EQ(test_dialogs(kTestAppIdentifier), nullptr);
    ::setenv("VELMORAN_TEST_DIALOGS", (dir.path() / "answers").c_str(), 1);
    for (auto other : {kBuiltinAppIdentifier, kDevAppIdentifier})
        EXPECT_EQ(test_dialogs(other), nullptr) << other;
    auto dialogs = test_dialogs(kTestAppIdentifier);
    ASSERT_NE(dialogs, nullptr);
    // The outer optional tells whether the callback ran, the inner one whether it brought an
    // answer. Both are checked right after show(), so the callback has to run before show()
    // returns.
    std::optional<framework::DialogAnswer> got;
    dialogs->show(framework::DialogRequest{}, [&got](framework::DialogAnswer a) { got = std::move(a); });
    ASSERT_TRUE(got && *got);
    // The answer is the line without its newline.
    EXPECT_EQ(**got, std::vector<std::filesystem::path>{"/tmp/picked.txt"});
}

// The update source of a window test: only in the test flavour, with its key, posing as the kind named.
TEST_F(TestNetworkVariables, UpdateSourceIsReadOnlyInTheTestFlavour) {
    // The placeholders must come back as written; the settings carry the endpoint without filling
    // them in.
    const std::string endpoint = "https://updates.test/latest/update-{{target}}-{{arch}}.json";
    ::setenv("VELMORAN_TEST_UPDATE_ENDPOINT", endpoint.c_str(), 1);
    ::setenv("VELMORAN_TEST_UPDATE_KEY", "a2V5", 1);
    ::setenv("VELMORAN_TEST_BUNDLE_KIND", "deb", 1);
    ::setenv("VELMORAN_TEST_HOSTS", "updates.test=127.0.0.1:40123", 1);
    for (auto other : {kBuiltinAppIdentifier, kDevAppIdentifier}) {
        auto none = test_update_settings(other);
        ASSERT_TRUE(none) << other;
        // Success with a null pointer means no test update source, as opposed to an error about a
        // bad one.
        EXPECT_EQ(*none, nullptr) << other;
    }
    auto settings = test_update_settings(kTestAppIdentifier);
    ASSERT_TRUE(settings) << settings.error().message;
    ASSERT_NE(*settings, nullptr);
    EXPECT_EQ(app_update::updater_endpoint((*settings)->plugin_settings).value(), endpoint);
    EXPECT_EQ(app_update::updater_pubkey((*settings)->plugin_settings).value(), "a2V5");
    EXPECT_EQ(package::detect_bundle_kind((*settings)->probes), package::BundleKind::Deb);
    ASSERT_EQ((*settings)->pins.size(), 1u);

    ::setenv("VELMORAN_TEST_BUNDLE_KIND", "rpm", 1);
    // The variables are read anew on each call, so the changed kind shows without any reset. The
    // temporary result lives until the end of the full expression, which keeps probes valid during
    // the call.
    EXPECT_EQ(package::detect_bundle_kind(test_update_settings(kTestAppIdentifier).value()->probes),
              package::BundleKind::Rpm);
    ::setenv("VELMORAN_TEST_BUNDLE_KIND", "appimage", 1);
    EXPECT_EQ(test_update_settings(kTestAppIdentifier).error().message,
              "VELMORAN_TEST_BUNDLE_KIND: \"deb\" or \"rpm\"");
    ::setenv("VELMORAN_TEST_BUNDLE_KIND", "deb", 1);
    ::unsetenv("VELMORAN_TEST_UPDATE_KEY");
    // The kind was put back to deb first, so the missing key is the only thing left to complain
    // about.
    EXPECT_EQ(test_update_settings(kTestAppIdentifier).error().message,
              "VELMORAN_TEST_UPDATE_KEY is needed beside VELMORAN_TEST_UPDATE_ENDPOINT");
    ::unsetenv("VELMORAN_TEST_UPDATE_ENDPOINT");
    // The endpoint alone switches the source on: the kind and the hosts are still set, yet the
    // result is null and not an error.
    EXPECT_EQ(test_update_settings(kTestAppIdentifier).value(), nullptr);
}

}  // namespace
}  // namespace velmoran::lib
