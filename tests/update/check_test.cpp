// The Linux package check: the record's address, the version order, and package_update against an
// HTTPS update server.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "update_fixture.h"
#include "updates/package.h"

namespace velmoran::testing {
namespace {

using package::BundleKind;

// Sixty-four hex digits, the length of a SHA-256. The tests below cut, lengthen or alter it to get
// digests that must be refused.
constexpr std::string_view kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The notes tell the two outcomes apart: this text is expected when the record carries a usable
// digest for the copy's kind, the next one when it doesn't.
constexpr std::string_view kWithDigest =
    "Restart to update installs it; your computer asks for your password.";
constexpr std::string_view kWithoutDigest =
    "This copy was installed as a package, so it can't replace itself. Download the new package and install "
    "it.";

// The last part of the address is swapped for linux.json, but only when it is a .json name that
// starts with "update-" and its target is Linux or still the placeholder. Other names give
// nothing, and so does a bare file name with no address before it.
TEST(PackageRecordUrl, FollowsTheUpdateRecordsName) {
    struct Case {
        std::string_view endpoint;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"https://h/latest/update-{{target}}-{{arch}}.json", "https://h/latest/linux.json"},
        {"https://h/latest/update-linux-x86_64.json", "https://h/latest/linux.json"},
        {"https://h/latest/update-windows-x86_64.json", std::nullopt},
        {"https://h/latest/latest.json", std::nullopt},
        {"https://h/latest/update.json", std::nullopt},
        {"https://h/latest/update-linux-x86_64.txt", std::nullopt},
        {"update-linux.json", std::nullopt},
        {"https://h/latest/", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(package::linux_record_url(c.endpoint), c.expected) << c.endpoint;
}

// The answer is a plain bool, so a version that can't be read, on either side, counts as not
// newer. Numbers are compared as numbers: beta.11 is above beta.2 and 0.10.0 above 0.9.0, which a
// comparison of text would get wrong. The twenty-digit major is more than 64 bits can hold and
// must be refused, not wrapped round.
TEST(PackageVersion, OrdersStrictSemanticVersions) {
    struct Case {
        std::string_view candidate, current;
        bool newer;
    };
    const Case cases[] = {
        {"0.3.1", "0.3.0", true},
        {"0.3.0", "0.3.0", false},
        {"0.2.9", "0.3.0", false},
        {"1.0.0", "0.99.99", true},
        {"0.10.0", "0.9.0", true},
        {"0.3.0-beta.1", "0.3.0", false},
        {"0.3.0", "0.3.0-beta.1", true},
        {"0.3.0-beta.11", "0.3.0-beta.2", true},
        {"0.3.0-beta.2", "0.3.0-beta.11", false},
        {"0.3.0-alpha", "0.3.0-1", true},          // a number is lower than a name
        {"0.3.0-beta.1.x", "0.3.0-beta.1", true},  // the longer list wins
        {"0.3.0-Beta", "0.3.0-alpha", false},      // ASCII order: capitals first
        // Build metadata names a build, not a version: never newer.
        {"0.3.0+1", "0.3.0", false},
        {"0.3.0+2", "0.3.0+1", false},
        {"0.3.1+1", "0.3.0+9", true},
        // Not versions at all.
        {"v0.3.1", "0.3.0", false},
        {" 0.3.1", "0.3.0", false},
        {"0.3.1 ", "0.3.0", false},
        {"0.3", "0.2.0", false},
        {"0.3.1.0", "0.3.0", false},
        {"01.3.1", "0.3.0", false},
        {"0.3.1-01", "0.3.0", false},
        {"0.3.1-", "0.3.0", false},
        {"0.3.1+", "0.3.0", false},
        {"0.3.1-a..b", "0.3.0", false},
        {"0.3.1", "garbage", false},
        {"99999999999999999999.0.0", "0.3.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(package::is_newer_version(c.candidate, c.current), c.newer)
            << c.candidate << " vs " << c.current;
}

TEST(PackageNames, DigestsAndFileNames) {
    // Six digits are replaced by six letters, so the length stays 64 and only the case differs.
    const std::string upper(std::string(kDigest).replace(0, 6, "ABCDEF"));
    EXPECT_EQ(package::valid_sha256_hex(std::string(kDigest)), std::string(kDigest));
    // Capitals are accepted and come back as they were given, not turned to lower case.
    EXPECT_EQ(package::valid_sha256_hex(upper), upper);
    // One digit too few here, then one too many, then a letter beyond f at the right length, then
    // no digest at all: each gives nothing.
    EXPECT_EQ(package::valid_sha256_hex(std::string(kDigest.substr(1))), std::nullopt);
    EXPECT_EQ(package::valid_sha256_hex(std::string(kDigest) + "0"), std::nullopt);
    EXPECT_EQ(package::valid_sha256_hex(std::string(kDigest).replace(3, 1, "g")), std::nullopt);
    EXPECT_EQ(package::valid_sha256_hex(std::nullopt), std::nullopt);

    // The question mark and what follows it stay in the result. Two dots in a row are refused
    // wherever they stand, even inside a file name, as the next case shows.
    EXPECT_EQ(package::path_without_parent(std::string("app.deb?x=1")), "app.deb?x=1");
    EXPECT_EQ(package::path_without_parent(std::string("a..b.deb")), std::nullopt);
    EXPECT_EQ(package::path_without_parent(std::string("")), std::nullopt);
    EXPECT_EQ(package::path_without_parent(std::nullopt), std::nullopt);
}

// The first probe that says yes decides, so the cases let several say yes at once to show which
// one wins.
TEST(PackageKind, ProbesAreAskedInOrder) {
    struct Case {
        std::string_view name;
        std::optional<std::string> appimage;
        bool dpkg, rpm;
        BundleKind expected;
    };
    // /proc/self/exe is there for any running Linux process, so it serves as an AppImage path that
    // exists. The variable alone isn't enough: in the second case its file is missing and the
    // answer falls through to dpkg.
    const Case cases[] = {
        {"an existing AppImage wins", "/proc/self/exe", true, true, BundleKind::AppImage},
        {"a missing AppImage file is no AppImage", "/nonexistent/app.AppImage", true, false, BundleKind::Deb},
        {"dpkg before rpm", std::nullopt, true, true, BundleKind::Deb},
        {"rpm", std::nullopt, false, true, BundleKind::Rpm},
        {"nothing owns it", std::nullopt, false, false, BundleKind::Other},
    };
    for (const auto& c : cases) {
        package::KindProbes probes;
        // The lambdas hold the case by reference, which is fine because the probes live no longer
        // than this turn of the loop.
        probes.appimage_variable = [&c] { return c.appimage; };
        probes.executable = [] { return std::optional<std::filesystem::path>("/usr/bin/velmoran"); };
        probes.dpkg_owns = [&c](const std::filesystem::path&) { return c.dpkg; };
        probes.rpm_owns = [&c](const std::filesystem::path&) { return c.rpm; };
        EXPECT_EQ(package::detect_bundle_kind(probes), c.expected) << c.name;
    }
}

TEST(PackageKind, ThisTestIsNoPackage) {
    // Hides an APPIMAGE variable inherited from the shell. One that names an existing file would
    // win over the other probes and change the answer.
    ScopedEnv no_image("APPIMAGE", "");
    EXPECT_EQ(package::detect_bundle_kind(package::system_probes()), BundleKind::Other);
}

// A record at /<area>/latest/linux.json.
std::string record_route(std::string_view area, std::string_view record_json, int status = 200) {
    return route(fmt::format("/{}/latest/linux.json", area), record_json, status);
}

// An address under the site's own releases folder, the form the check accepts. The area in it
// keeps the cases apart.
std::string release(std::string_view area) {
    return fmt::format("{}/{}/releases/0.3.1/app.deb", kSite, area);
}

std::string offered(std::string_view kind, std::string_view url, std::string_view notes) {
    return fmt::format(R"({{"kind":"{}","version":"0.3.1","url":"{}","notes":"{}"}})", kind, url, notes);
}

// The answer when the record holds no newer version: the kind is still told, and the other fields
// are null.
constexpr std::string_view kNothing = R"({"kind":"deb","version":null,"url":null,"notes":null})";
constexpr std::string_view kForeign = "rejected: The package record did not point at this app's downloads.";

// `start` comes first, since the other methods need what it makes. The settings object is shared
// with the app, so a test can change the endpoint or the kind between calls without building a new
// app. The app is declared last and so destroyed first, before the server it talks to.
class PackageCheck : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& routes) {
        peer_ = update_server(script(routes));
        settings_ = updater_for(*peer_, BundleKind::Deb);
        app_ = std::make_unique<TestApp>(app_options(settings_));
    }
    // package_update with the updater's endpoint `endpoint` (a path of the site), as `kind`.
    std::string check_at(std::string_view endpoint, BundleKind kind = BundleKind::Deb) {
        // These changes reach the running app through the shared settings, so they hold for the
        // call below and stay in force until the next change.
        settings_->plugin_settings =
            plugin_settings(std::string(kSite) + std::string(endpoint), maker_key().setting());
        settings_->probes = posing_as(kind);
        return app_->invoke("package_update");
    }
    std::string check(std::string_view area, BundleKind kind = BundleKind::Deb) {
        // fmt halves doubled braces, so four become two and the endpoint keeps its literal
        // {{target}} and {{arch}}.
        return check_at(fmt::format("/{}/latest/update-{{{{target}}}}-{{{{arch}}}}.json", area), kind);
    }

    std::unique_ptr<Peer> peer_;
    std::shared_ptr<app_update::UpdaterSettings> settings_;
    std::unique_ptr<TestApp> app_;
};

TEST_F(PackageCheck, AnswersByTheRecord) {
    struct Case {
        std::string area;
        std::string record;
        std::string expected;
    };
    const std::string digest(kDigest);
    const std::string upper = std::string(kDigest).replace(0, 6, "ABCDEF");
    // `extra` is put straight after the address, so it must be empty or start with a comma.
    auto deb = [](const std::string& area, const std::string& extra) {
        return fmt::format(R"({{"version":"0.3.1","url":"{}"{}}})", release(area), extra);
    };
    // A bad digest, such as 63 or 65 digits or one with a "g", doesn't reject the record; it only
    // changes the notes. The address is stricter: plain http, another host or a path outside the
    // releases folder rejects the whole record. A record may also be an array, but it needs all
    // five elements. The columns in the error texts count characters from 1: the record without an
    // address is 19 characters long, and the error is told at its closing brace.
    const std::vector<Case> cases = {
        {"digest", deb("digest", R"(,"sha256":")" + digest + "\""),
         offered("deb", release("digest"), kWithDigest)},
        {"upper", deb("upper", R"(,"sha256":")" + upper + "\""),
         offered("deb", release("upper"), kWithDigest)},
        {"short", deb("short", R"(,"sha256":")" + digest.substr(1) + "\""),
         offered("deb", release("short"), kWithoutDigest)},
        {"long", deb("long", R"(,"sha256":")" + digest + "a\""),
         offered("deb", release("long"), kWithoutDigest)},
        {"beyond-f", deb("beyond-f", R"(,"sha256":")" + std::string(digest).replace(10, 1, "g") + "\""),
         offered("deb", release("beyond-f"), kWithoutDigest)},
        {"null", deb("null", R"(,"sha256":null,"other":[1,{"a":2}])"),
         offered("deb", release("null"), kWithoutDigest)},
        {"array", fmt::format(R"(["0.3.1","{}",null,null,null])", release("array")),
         offered("deb", release("array"), kWithoutDigest)},
        {"same", fmt::format(R"({{"version":"0.3.0","url":"{}"}})", release("same")), std::string(kNothing)},
        {"build", fmt::format(R"({{"version":"0.3.0+7","url":"{}"}})", release("build")),
         std::string(kNothing)},
        {"v", fmt::format(R"({{"version":"v0.3.1","url":"{}"}})", release("v")), std::string(kNothing)},
        {"beta", fmt::format(R"({{"version":"0.3.0-beta.1","url":"{}"}})", release("beta")),
         std::string(kNothing)},
        {"plain-http",
         fmt::format(R"({{"version":"0.3.1","url":"http{}"}})", release("plain-http").substr(5)),
         std::string(kForeign)},
        {"latest", fmt::format(R"({{"version":"0.3.1","url":"{}/latest/latest/app.deb"}})", kSite),
         std::string(kForeign)},
        {"other-host", R"({"version":"0.3.1","url":"https://elsewhere.test/other-host/releases/a.deb"})",
         std::string(kForeign)},
        // A foreign address is told before a version that isn't newer.
        {"foreign-old", R"({"version":"0.1.0","url":"https://elsewhere.test/releases/a.deb"})",
         std::string(kForeign)},
        {"no-url", R"({"version":"0.3.1"})",
         "rejected: The package record could not be read: missing field `url` at line 1 column 19"},
        {"twice", R"({"version":"0.3.1","version":"0.3.2","url":"x"})",
         "rejected: The package record could not be read: duplicate field `version` at line 1 column 28"},
        {"short-array", R"(["0.3.1","x"])",
         "rejected: The package record could not be read: invalid length 2, expected struct LinuxRecord with "
         "5 "
         "elements at line 1 column 13"},
    };
    // The server gets its whole script when it starts, so the routes of all the cases are gathered
    // first, each under its own area.
    std::vector<std::string> routes;
    for (const auto& c : cases)
        routes.push_back(record_route(c.area, c.record));
    // The body is an empty object, which would fail with a missing field if it were read. The
    // expected text names the status instead, so the status has to be looked at first. A 304
    // counts as a failure like the others.
    for (int status : {304, 404, 500})
        routes.push_back(record_route(fmt::format("status-{}", status), "{}", status));
    start(routes);
    for (const auto& c : cases)
        EXPECT_EQ(check(c.area), c.expected) << c.area;
    for (int status : {304, 404, 500})
        EXPECT_EQ(check(fmt::format("status-{}", status)),
                  fmt::format("rejected: Couldn't check for a new package (HTTP {}).", status))
            << status;
}

TEST_F(PackageCheck, RpmCopiesTakeTheRpmFields) {
    const std::string digest(kDigest);
    const std::string rpm_area_deb = std::string(kSite) + "/rpm/releases/0.3.1/app.deb";
    start({
        record_route(
            "rpm",
            fmt::format(R"({{"version":"0.3.1","url":"{}","sha256":"{}","rpmUrl":"{}","rpmSha256":"{}"}})",
                        rpm_area_deb, digest, release("rpm"), digest)),
        record_route("rpm-no-digest",
                     fmt::format(R"({{"version":"0.3.1","url":"{}","sha256":"{}","rpmUrl":"{}"}})",
                                 release("deb"), digest, release("rpm-no-digest"))),
        // A missing .rpm address is told before a foreign .deb address and an old version.
        record_route("no-rpm", R"({"version":"0.1.0","url":"https://elsewhere.test/a.deb","sha256":null})"),
    });
    EXPECT_EQ(check("rpm", BundleKind::Rpm), offered("rpm", release("rpm"), kWithDigest));
    // This record has a digest for the .deb but none for the .rpm. The .deb's digest must not
    // count for the other file, so the notes are those without a digest.
    EXPECT_EQ(check("rpm-no-digest", BundleKind::Rpm),
              offered("rpm", release("rpm-no-digest"), kWithoutDigest));
    EXPECT_EQ(check("no-rpm", BundleKind::Rpm), "rejected: The package record has no .rpm download.");
    EXPECT_EQ(check("rpm"), offered("deb", rpm_area_deb, kWithDigest));
}

TEST_F(PackageCheck, EndpointsAndCopiesThatNeverAsk) {
    // With no routes the server still runs and records what it is asked, which is what the checks
    // on its requests need.
    start({});
    EXPECT_EQ(check_at("/latest/update-windows-x86_64.json"),
              "rejected: This build has no Linux package record to check.");
    // An AppImage and a copy of no known kind are answered without a look at the record.
    EXPECT_EQ(check("x", BundleKind::AppImage),
              R"({"kind":"appimage","version":null,"url":null,"notes":null})");
    EXPECT_EQ(check("x", BundleKind::Other), R"({"kind":"other","version":null,"url":null,"notes":null})");
    // Has to stand before the one check below that does reach the server.
    EXPECT_TRUE(peer_->requests().empty());

    // The check above left the kind at Other, which is answered before the endpoint matters. An
    // rpm copy needs the endpoint, so the broken settings below come to light.
    settings_->probes = posing_as(BundleKind::Rpm);
    // An empty list, an entry that isn't text, a missing updater table and text that isn't JSON
    // must all end in the same message.
    for (std::string_view table : {R"({"updater":{"endpoints":[]}})", R"({"updater":{"endpoints":[7]}})",
                                   R"({"deep-link":{}})", "not json"}) {
        settings_->plugin_settings = std::string(table);
        EXPECT_EQ(app_->invoke("package_update"), "rejected: This build has no updater endpoint.") << table;
    }
    // The record is asked for with the client's own headers only.
    EXPECT_EQ(check("missing"), "rejected: Couldn't check for a new package (HTTP 404).");
    auto requests = peer_->requests();
    // One request in the whole test, so the four broken settings asked the server nothing either.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/missing/latest/linux.json");
    EXPECT_EQ(requests[0].header("User-Agent"), "Velmoran (desktop assistant)");
}

// Built without the fixture because no server may answer here. A failure below HTTP has no status
// to show, so the message goes on with the client's own error text after a colon.
TEST(PackageCheckNetwork, ARefusedConnectionIsTheClientsWords) {
    auto settings = std::make_shared<app_update::UpdaterSettings>();
    settings->plugin_settings =
        plugin_settings(fmt::format("https://127.0.0.1:{}/latest/update-linux-x86_64.json", refused_port()),
                        maker_key().setting());
    settings->probes = posing_as(BundleKind::Deb);
    TestApp app(app_options(settings));
    EXPECT_EQ(app.invoke("package_update"),
              "rejected: Couldn't check for a new package: Couldn't connect to server");
}

}  // namespace
}  // namespace velmoran::testing
