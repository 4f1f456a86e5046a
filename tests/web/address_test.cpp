// The address rules and the address check, on tables: no socket is opened and no real name is looked up.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/support.h"
#include "web/address.h"

namespace velmoran::testing {
namespace {

using web::BlockReason;
using web::IpAddress;

// Serves both classification tables: address holds a numeric address in the first, and a host name
// or bracketed IPv6 literal in the second.
struct IpCase {
    std::string_view address;
    bool is_private;
};

TEST(AddressRules, ClassifiesNumericAddresses) {
    const IpCase cases[] = {
        // IPv4 edges of each range
        {"100.63.255.255", false},
        {"100.128.0.0", false},
        {"100.64.0.0", true},
        {"100.127.255.255", true},
        {"172.15.255.255", false},
        {"172.32.0.0", false},
        {"172.16.0.0", true},
        {"172.31.255.255", true},
        {"169.253.0.1", false},
        {"169.254.0.1", true},
        {"192.169.0.1", false},
        {"192.168.0.1", true},
        {"223.255.255.255", false},
        {"224.0.0.1", true},
        {"240.0.0.1", true},
        {"255.255.255.255", true},
        {"0.1.2.3", true},
        {"10.0.0.5", true},
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        {"8.8.8.8", false},
        // documentation, benchmark and protocol-assignment blocks are public by this rule
        {"192.0.2.1", false},
        {"198.18.0.1", false},
        {"198.19.255.255", false},
        {"198.51.100.7", false},
        {"203.0.113.10", false},
        {"192.0.0.8", false},
        // IPv6
        {"::ffff:10.0.0.1", true},
        {"64:ff9b::a00:1", true},
        {"::ffff:8.8.8.8", false},
        {"64:ff9b::808:808", false},
        {"64:ff9b:1::a00:1", false},
        {"::7f00:1", false},
        {"::1", true},
        {"::", true},
        {"::2", false},
        {"fdff::1", true},
        {"fc00::1", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"ff02::1", true},
        {"fec0::1", false},
        {"2001:db8::10", false},
        {"100::1", false},
        {"2606:4700::1111", false},
    };
    for (const auto& c : cases) {
        auto parsed = IpAddress::parse(c.address);
        // Asserted because the next line dereferences the parsed address; a row that doesn't parse
        // ends the test with its text in the message.
        ASSERT_TRUE(parsed) << c.address;
        EXPECT_EQ(web::is_private_ip(*parsed), c.is_private) << c.address;
    }
}

TEST(AddressRules, ClassifiesHostNames) {
    // Names match without regard to case. A suffix needs a label in front of it, so printer.local
    // is local while bare local and home.arpa are not. localhost matches only as the whole name:
    // neither a trailing dot nor app.localhost counts. Literals go by the numeric rules, with IPv6
    // in brackets, but the short form 127.1 is not read as an IPv4 address.
    const IpCase cases[] = {
        {"localhost", true}, {"LOCALHOST", true},    {"printer.local", true},
        {"nas.lan", true},   {"svc.internal", true}, {"router.home.arpa", true},
        {"[::1]", true},     {"10.1.2.3", true},     {"PRINTER.LOCAL", true},
        {"[fe80::1]", true}, {"localhost.", false},  {"app.localhost", false},
        {"local", false},    {"lan", false},         {"intranet", false},
        {"8.8.8.8", false},  {"home.arpa", false},   {"[2001:db8::1]", false},
        {"", false},         {"127.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(web::is_local_host_name(c.address), c.is_private) << c.address;
}

TEST(AddressRules, RefusalSentences) {
    using Kind = BlockReason::Kind;
    // The extra parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces. The first two kinds name no host, so that field
    // stays empty.
    EXPECT_EQ((BlockReason{Kind::NotWeb, {}}.text()),
              "Blocked: only web addresses (http/https) can be opened");
    EXPECT_EQ((BlockReason{Kind::Credentials, {}}.text()),
              "Blocked: web addresses with passwords are not allowed");
    EXPECT_EQ((BlockReason{Kind::Private, "::1"}.text()),
              "Blocked: ::1 points to this computer or a private network");
    EXPECT_EQ((BlockReason{Kind::Unresolved, "nowhere.example"}.text()),
              "Couldn't find the site nowhere.example");
}

// A resolver that answers from a table and counts what it was asked.
class CountingResolver final : public web::Resolver {
public:
    explicit CountingResolver(std::map<std::string, std::vector<std::string>> table)
        : inner_(web::table_resolver(std::move(table))) {}
    // The host is taken by value, so the coroutine owns it across suspension. It is recorded
    // before it is moved into the inner call, which means a lookup that fails is listed too.
    boost::asio::awaitable<std::optional<std::vector<IpAddress>>> resolve(std::string host,
                                                                          std::uint16_t port) override {
        asked.push_back(host + ":" + std::to_string(port));
        co_return co_await inner_->resolve(std::move(host), port);
    }
    // In order of the calls, as host:port. The port is the one the check settled on: 80 or 443
    // when the address names none.
    std::vector<std::string> asked;

private:
    std::shared_ptr<web::Resolver> inner_;
};

struct CheckCase {
    std::string_view name;
    std::string_view address;
    std::string_view allowed;  // empty: none
    std::string_view outcome;  // the refusal sentence, or "ok <first address>", or "ok allowed"
    // The lookups expected, as host:port; empty means the check must reach its outcome without
    // asking the resolver.
    std::vector<std::string> asked;
};

// Flattens the nested result into one comparable string. No outer value is a refusal, an outer
// value with nothing inside is the allowed server, which passes without a chosen address, and
// otherwise the address and port to connect to are shown.
std::string describe(const web::Vetted& vetted) {
    if (!vetted) return vetted.error().text();
    if (!*vetted) return "ok allowed";
    return "ok " + (*vetted)->ip.text() + " port " + std::to_string((*vetted)->port);
}

TEST(AddressCheck, RefusesAndApprovesInOrder) {
    // mixed.example has a public and a private answer, and the private one is enough to refuse the
    // name. empty.example is known but has no addresses, which must read like a failed lookup.
    // nowhere.example is left out so that its lookup fails.
    const std::map<std::string, std::vector<std::string>> names = {
        {"news.example", {"203.0.113.10"}},
        {"mixed.example", {"203.0.113.10", "10.0.0.5"}},
        {"multi.example", {"2001:db8::10", "203.0.113.11"}},
        {"empty.example", {}},
        {"localhost", {"127.0.0.1"}},
    };
    const CheckCase cases[] = {
        {"ftp", "ftp://news.example/", "", "Blocked: only web addresses (http/https) can be opened", {}},
        {"file", "file:///etc/passwd", "", "Blocked: only web addresses (http/https) can be opened", {}},
        {"about:blank", "about:blank", "", "Blocked: only web addresses (http/https) can be opened", {}},
        {"user name",
         "https://ann@news.example/",
         "",
         "Blocked: web addresses with passwords are not allowed",
         {}},
        {"password only",
         "https://:secret@news.example/",
         "",
         "Blocked: web addresses with passwords are not allowed",
         {}},
        {"credentials before the host",
         "ftp://ann@news.example/",
         "",
         "Blocked: only web addresses (http/https) can be opened",
         {}},
        {"loopback",
         "http://127.0.0.1/",
         "",
         "Blocked: 127.0.0.1 points to this computer or a private network",
         {}},
        {"IPv6 loopback shown bare",
         "http://[::1]:8080/",
         "",
         "Blocked: ::1 points to this computer or a private network",
         {}},
        {"private ranges",
         "http://172.20.0.1/",
         "",
         "Blocked: 172.20.0.1 points to this computer or a private network",
         {}},
        {"mapped",
         "http://[::ffff:10.0.0.1]/",
         "",
         "Blocked: ::ffff:a00:1 points to this computer or a private network",
         {}},
        {"nat64",
         "http://[64:ff9b::a00:1]/",
         "",
         "Blocked: 64:ff9b::a00:1 points to this computer or a private network",
         {}},
        {"any-address",
         "http://0.0.0.0/",
         "",
         "Blocked: 0.0.0.0 points to this computer or a private network",
         {}},
        {"multicast",
         "http://224.0.0.251/",
         "",
         "Blocked: 224.0.0.251 points to this computer or a private network",
         {}},
        {"public literal", "http://172.32.0.1/", "", "ok 172.32.0.1 port 80", {}},
        {"public literal https", "https://100.128.0.1/", "", "ok 100.128.0.1 port 443", {}},
        {"public name", "http://news.example:8080/a", "", "ok 203.0.113.10 port 8080", {"news.example:8080"}},
        {"first answer", "https://multi.example/", "", "ok 2001:db8::10 port 443", {"multi.example:443"}},
        {"one private answer",
         "http://mixed.example/",
         "",
         "Blocked: mixed.example points to this computer or a private network",
         {"mixed.example:80"}},
        {"failed lookup, lower-cased",
         "http://NoWhere.Example/",
         "",
         "Couldn't find the site nowhere.example",
         {"nowhere.example:80"}},
        {"empty answer",
         "http://empty.example/",
         "",
         "Couldn't find the site empty.example",
         {"empty.example:80"}},
        {"allowed server passes unlooked-up",
         "http://localhost:8080/search?q=a",
         "http://localhost:8080/",
         "ok allowed",
         {}},
        {"allowed server's default port", "https://localhost/x", "https://localhost:443/", "ok allowed", {}},
        {"allowed server, other port",
         "http://localhost:8081/",
         "http://localhost:8080/",
         "Blocked: localhost points to this computer or a private network",
         {"localhost:8081"}},
        {"allowed server by another host text",
         "http://127.0.0.1:8080/",
         "http://localhost:8080/",
         "Blocked: 127.0.0.1 points to this computer or a private network",
         {}},
        {"allowed server does not excuse credentials",
         "http://a:b@localhost:8080/",
         "http://localhost:8080/",
         "Blocked: web addresses with passwords are not allowed",
         {}},
    };
    for (const auto& c : cases) {
        // A new resolver for each row, so that the lookups of one row don't show up in the next
        // row's list.
        CountingResolver resolver(names);
        auto address = url::parse(c.address);
        ASSERT_TRUE(address) << c.name;
        std::optional<url::Url> allowed;
        if (!c.allowed.empty()) allowed = *url::parse(c.allowed);
        // A null pointer means that no server is exempt. Otherwise the pointer leads into the
        // optional above, which outlives the call because run finishes the coroutine before it
        // returns.
        auto vetted = run(web::resolve_public(*address, allowed ? &*allowed : nullptr, resolver));
        EXPECT_EQ(describe(vetted), c.outcome) << c.name;
        EXPECT_EQ(resolver.asked, c.asked) << c.name;
    }
}

TEST(AddressCheck, CheckAddressGivesTheSentence) {
    // check_address applies the same rules but reports a refusal as an error whose message is the
    // finished sentence, so callers needn't know the reason's kinds.
    auto resolver = web::table_resolver({{"news.example", {"203.0.113.10"}}});
    auto refused = run(web::check_address(*url::parse("http://[::1]/"), *resolver));
    // Asserted rather than expected, because the next line reads the error, which exists only
    // after a refusal.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Blocked: ::1 points to this computer or a private network");
    EXPECT_TRUE(run(web::check_address(*url::parse("http://news.example/"), *resolver)));
}

}  // namespace
}  // namespace velmoran::testing
