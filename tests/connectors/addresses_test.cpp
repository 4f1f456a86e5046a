// Addresses the user types for a server, their labels and the client metadata address. The expected
// forms are those of Node's URL on the same text (with "https://" put in front when "://" is missing
// and the hash cleared).
#include <gtest/gtest.h>

#include <string>

#include "connectors/custom.h"

namespace velmoran::connectors_test {
namespace {

namespace cc = custom_connectors;

constexpr std::string_view kRefused =
    "The address must start with https:// (or http://localhost for a server on this "
    "computer), without a user name or password.";
constexpr std::string_view kNotAnAddress = "That isn't a web address.";

TEST(ConnectorAddresses, CheckingWhatTheUserTyped) {
    struct Case {
        std::string_view typed, expected, label;  // expected: the normalised address or the sentence
    };
    const Case cases[] = {
        {"mcp.example.com:8443/mcp", "https://mcp.example.com:8443/mcp", "mcp.example.com:8443"},
        {"  MCP.Example.COM/path?q=1#frag \u3000", "https://mcp.example.com/path?q=1", "mcp.example.com"},
        {"\u00a0https://mcp.example.com:443", "https://mcp.example.com/", "mcp.example.com"},
        {"https://mcp.example.com", "https://mcp.example.com/", "mcp.example.com"},
        {"HTTPS://A.B:08443/#", "https://a.b:8443/", "a.b:8443"},
        {"https://例え.jp/mcp", "https://xn--r8jz45g.jp/mcp", "xn--r8jz45g.jp"},
        {"https://a/b c", "https://a/b%20c", "a"},
        {"localhost:3000", "https://localhost:3000/", "localhost:3000"},
        {"http://localhost:3000/mcp", "http://localhost:3000/mcp", "localhost:3000"},
        {"http://LOCALHOST/", "http://localhost/", "localhost"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", "127.0.0.1:8080"},
        {"http://127.1/", "http://127.0.0.1/", "127.0.0.1"},
        {"http://0x7f.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
        {"http://[::1]:9000/x", "http://[::1]:9000/x", "[::1]:9000"},
        {"http://[0:0::1]/", "http://[::1]/", "[::1]"},
        {"http://localhost:80/", "http://localhost/", "localhost"},
        {"http://example.com/", kRefused, ""},
        {"http://localhost.example.com/", kRefused, ""},
        {"http://127.0.0.2/", kRefused, ""},
        {"ftp://example.com/", kRefused, ""},
        {"file:///etc/passwd", kRefused, ""},
        {"https://user@example.com/", kRefused, ""},
        {"https://:pw@example.com/", kRefused, ""},
        {"http://user:pw@localhost/", kRefused, ""},
        {"https://exa mple.com", kNotAnAddress, ""},
        {"https://", kNotAnAddress, ""},
        {"mailto:someone@example.com", kRefused, ""},  // https://mailto:someone@example.com has a user
        {"example.com:port/", kNotAnAddress, ""},
        {"   ", kNotAnAddress, ""},
    };
    for (const auto& c : cases) {
        auto checked = cc::check_address(c.typed);
        if (!checked) {
            EXPECT_EQ(checked.error().message, c.expected) << c.typed;
            continue;
        }
        EXPECT_EQ(checked->href(), c.expected) << c.typed;
        EXPECT_EQ(cc::server_label(*checked), c.label) << c.typed;
        EXPECT_TRUE(cc::is_web_address(*checked)) << c.typed;
    }
}

TEST(ConnectorAddresses, TheRuleAndTheLabelOnParsedAddresses) {
    struct Case {
        std::string_view address;
        bool web;
        std::string_view label;
    };
    const Case cases[] = {
        {"https://x.example/", true, "x.example"}, {"https://x.example/#f", true, "x.example"},
        {"http://x.example/", false, "x.example"}, {"http://localhost:8080/", true, "localhost:8080"},
        {"wss://x.example/", false, "x.example"},  {"https://u@x.example/", false, "x.example"},
        {"velmoran:open", false, "server"},        {"file:///tmp/x", false, "server"},
    };
    for (const auto& c : cases) {
        auto parsed = url::parse(c.address);
        ASSERT_TRUE(parsed) << c.address;
        EXPECT_EQ(cc::is_web_address(*parsed), c.web) << c.address;
        if (c.address.starts_with("file:")) continue;  // an empty host is a host
        EXPECT_EQ(cc::server_label(*parsed), c.label) << c.address;
    }
}

TEST(ConnectorAddresses, TheClientMetadataAddressIsHttpsOnly) {
    struct Case {
        std::string_view origin, expected;
    };
    const Case cases[] = {
        {"https://velmoran.app", "https://velmoran.app/oauth/client.json"},
        {"https://account.example:8443", "https://account.example:8443/oauth/client.json"},
        {"http://127.0.0.1:5173", "none"},
        {"", "none"},
        {"https://velmoran.app/path", "none"},
    };
    for (const auto& c : cases) {
        account::Website site;
        site.origin = std::string(c.origin);
        EXPECT_EQ(cc::client_metadata_url(site).value_or("none"), c.expected) << c.origin;
    }
}

}  // namespace
}  // namespace velmoran::connectors_test
