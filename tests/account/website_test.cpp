// The account origin and its addresses, the device token in a real keyring, the install id, the labels,
// and the two commands that open website pages, through the app as the frontend calls them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "account/account.h"
#include "keychain/keychain.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace velmoran::account {
namespace {

// Shared by the Website under test and the direct keychain calls, so both reach the same entry.
constexpr std::string_view kService = "com.velmoran.app.test.account";

// Leaves the last two fields empty; these tests send no requests to the website and need only its
// origin and service name.
Website site(std::string origin) {
    return Website{std::move(origin), std::string(kService), {}, {}};
}

// Folds value and error into one string, so a table row can state either outcome. The prefix keeps
// an error from passing as an address.
std::string outcome(const Result<std::string>& r) {
    return r ? *r : "error: " + r.error().message;
}

// The origin is checked before the path is joined to it: blanks are trimmed, one closing slash is
// accepted, and whatever else follows the host and port is refused.
TEST(AccountWebsite, OriginChecksAndAddresses) {
    const std::string not_https =
        "error: The account website must use HTTPS (or loopback HTTP for local development).";
    const std::string not_origin =
        "error: VITE_VELMORAN_ACCOUNT_URL must be an origin without a path, query, or fragment.";
    struct Case {
        std::string_view origin;
        std::string_view path;
        std::string expected;
    };
    const Case cases[] = {
        {"https://velmoran.example", "api/account/device-token",
         "https://velmoran.example/api/account/device-token"},
        {"  https://velmoran.example/ \n", "account/devices", "https://velmoran.example/account/devices"},
        {"https://velmoran.example:8443", "docs", "https://velmoran.example:8443/docs"},
        {"http://localhost:5173", "auth/desktop", "http://localhost:5173/auth/desktop"},
        {"http://127.0.0.1:8080", "api/relay/next", "http://127.0.0.1:8080/api/relay/next"},
        {"http://[::1]:9", "pricing", "http://[::1]:9/pricing"},
        {"", "docs",
         "error: The account website is not configured. Set VITE_VELMORAN_ACCOUNT_URL in app/.env.local and "
         "rebuild."},
        {" \t ", "docs",
         "error: The account website is not configured. Set VITE_VELMORAN_ACCOUNT_URL in app/.env.local and "
         "rebuild."},
        {"velmoran.example", "docs", "error: The account website address is invalid."},
        {"https://", "docs", "error: The account website address is invalid."},
        {"http://velmoran.example", "docs", not_https},
        {"http://localhost.velmoran.example", "docs", not_https},
        {"http://127.0.0.2", "docs", not_https},
        {"ftp://velmoran.example", "docs", not_https},
        {"https://velmoran.example/app", "docs", not_origin},
        {"https://velmoran.example/?a=1", "docs", not_origin},
        {"https://velmoran.example/?", "docs", not_origin},
        {"https://velmoran.example/#top", "docs", not_origin},
        {"https://user@velmoran.example", "docs", not_origin},
        {"https://:secret@velmoran.example", "docs", not_origin},
        {"https://velmoran.example", "http://[", "error: The account website address is invalid."},
    };
    // Rows have no name, so a failure prints the origin and path.
    for (const Case& c : cases)
        EXPECT_EQ(outcome(website_url(site(std::string(c.origin)), c.path)), c.expected)
            << c.origin << " + " << c.path;
}

// Checks only the scheme and the ending, so the test holds for whichever host the build carries.
TEST(AccountWebsite, BuiltInOriginIsUsable) {
    auto address = website_url(site(std::string(built_in_origin())), "account");
    ASSERT_TRUE(address) << address.error().message;
    EXPECT_TRUE(address->starts_with("https://")) << *address;
    EXPECT_TRUE(address->ends_with("/account")) << *address;
}

TEST(AccountDeviceToken, InTheCredentialStore) {
    const Website s = site("https://velmoran.example");
    // The first removal clears what an earlier run may have left; the second surely finds nothing
    // and must succeed as well.
    ASSERT_TRUE(remove_device_token(s));
    ASSERT_TRUE(remove_device_token(s)) << "a missing entry counts as removed";

    auto none = read_device_token(s);
    ASSERT_TRUE(none) << none.error().message;
    // No token is a successful read that holds nullopt, which callers can tell apart from a failed
    // read.
    EXPECT_EQ(*none, std::nullopt);

    ASSERT_TRUE(save_device_token(s, "dt_first"));
    // Saving again replaces the entry, so there is one token per service.
    ASSERT_TRUE(save_device_token(s, "dt_second"));
    auto stored = read_device_token(s);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, "dt_second");

    // An empty entry reads as no token; the entry is the app's own, under its service name.
    ASSERT_TRUE(keychain::write_secret(kService, "account:device_token", ""));
    auto empty = read_device_token(s);
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(*empty, std::nullopt);

    ASSERT_TRUE(save_device_token(s, "dt_third"));
    // The entry name is spelled out instead of taken from the constant. Renaming the entry would
    // leave tokens already saved under the old name unread, and this line makes such a change
    // fail.
    EXPECT_EQ(keychain::read_secret(kService, "account:device_token").value_or("(none)"), "dt_third");
    ASSERT_TRUE(remove_device_token(s));
    // The fallback is a text and not nullopt, so a failed read can't pass as a removed token.
    EXPECT_EQ(read_device_token(s).value_or(std::optional<std::string>("(failed)")), std::nullopt);
}

// Reads in binary mode so that line ends are compared as they are on disk. A file that can't be
// opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

// Accepts exactly 43 characters from the URL-safe base64 alphabet, which has - and _ where plain
// base64 has + and /.
bool well_formed_id(std::string_view id) {
    return id.size() == 43 &&
           id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
               std::string_view::npos;
}

TEST(AccountInstallId, KeptWhenWellFormedReplacedOtherwise) {
    // 26 small letters, 10 capitals, 4 digits and then "-_9" make 43 characters, with both special
    // characters among them.
    const std::string kept = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_9";
    ASSERT_EQ(kept.size(), 43u);
    struct Case {
        std::string_view name;
        std::optional<std::string> content;  // none: no file
        bool keeps;
    };
    // Each bad row breaks one rule only. "+" replaces the first character and "/" the last, so
    // both ids still have 43 characters and fail on the alphabet alone. Blanks around a good id
    // are tolerated.
    const Case cases[] = {
        {"well formed", kept, true},
        {"with a line end", kept + "\n", true},
        {"with blanks around", "  " + kept + "\r\n", true},
        {"42 characters", kept.substr(0, 42), false},
        {"44 characters", kept + "x", false},
        {"a plus sign", "+" + kept.substr(1), false},
        {"a slash", kept.substr(0, 42) + "/", false},
        {"empty", "", false},
        {"missing", std::nullopt, false},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, so that no id carries over to the next.
        testing::TempDir dir;
        const std::filesystem::path folder = dir.path() / "local" / "com.velmoran.app.test";
        // In the "missing" case the folder isn't made either, so install_id has to create both
        // levels before it can save.
        if (c.content) {
            std::filesystem::create_directories(folder);
            // The temporary stream closes at the end of the statement, so the content is on disk
            // before install_id reads it.
            std::ofstream(folder / "install-id", std::ios::binary) << *c.content;
        }
        auto id = install_id(folder);
        ASSERT_TRUE(id) << c.name << ": " << id.error().message;
        if (c.keeps) {
            // The id comes back without the blanks, while the file keeps them: for "  " + kept +
            // "\r\n" the two checks expect different texts.
            EXPECT_EQ(*id, kept) << c.name;
            EXPECT_EQ(read_file(folder / "install-id"), *c.content)
                << c.name << ": a kept file is not rewritten";
        } else {
            EXPECT_TRUE(well_formed_id(*id)) << c.name << ": " << *id;
            EXPECT_NE(*id, kept) << c.name;
            EXPECT_EQ(read_file(folder / "install-id"), *id) << c.name << ": exactly the id, no line end";
            // Reading the folder a second time shows that the saved file itself is well formed;
            // otherwise another id would be made on each start.
            EXPECT_EQ(install_id(folder).value_or(""), *id) << c.name << ": the new id is kept from then on";
        }
    }
}

TEST(AccountInstallId, NewIdsDifferAndAFolderInTheWayFails) {
    testing::TempDir a, b;
    auto first = install_id(a.path());
    auto second = install_id(b.path());
    ASSERT_TRUE(first && second);
    // Two empty folders must give different ids, so the id can't be a constant or derived from the
    // machine alone.
    EXPECT_NE(*first, *second);

    testing::TempDir dir;
    std::ofstream(dir.path() / "blocker") << "a file where the folder should be";
    // "blocker" is a regular file, so no folder can be created beneath it and saving must fail.
    // The error is passed on instead of an id that would be lost at the next start.
    auto failed = install_id(dir.path() / "blocker" / "data");
    ASSERT_FALSE(failed);
    // Only the start is compared, since the reason after the colon comes from the failed
    // operation.
    EXPECT_TRUE(failed.error().message.starts_with("Could not save the install id: "))
        << failed.error().message;
}

// White space is collapsed to single spaces, the text is cut to `max` characters, and a space left
// at the end by the cut is dropped. If nothing remains the result is nullopt and not an empty
// label.
TEST(AccountLabels, CleanLabel) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::size_t max;
        std::optional<std::string_view> expected;
    };
    // "abc def" cut to 4 is "abc ", which becomes "abc". In the row with accents, 4 characters are
    // three letters and a space; a cut at 4 bytes would split the second accented letter, which
    // takes two bytes in UTF-8.
    const Case cases[] = {
        {"white space runs", "  first\tsecond third\n\nfourth  ", 80, "first second third fourth"},
        {"only white space", " \t\n\u3000", 80, std::nullopt},
        {"empty", "", 80, std::nullopt},
        {"cut after a space loses it", "abc def", 4, "abc"},
        {"cut counts characters", "\u00e9t\u00e9 \u4e2d\u6587", 4, "\u00e9t\u00e9"},
        {"cut inside a word", "velmoran", 3, "vel"},
        {"Unicode white space", "a\u00a0\u2003b\u3000c", 80, "a b c"},
        {"no cut needed", "Debian GNU/Linux 12 (bookworm)", 32, "Debian GNU/Linux 12 (bookworm)"},
        {"zero characters", "abc", 0, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clean_label(c.text, c.max), c.expected) << c.name;

    const std::string device = device_label();
    EXPECT_FALSE(device.empty());
    // Cleaning changes nothing, so the label has no stray white space and at most 80 characters;
    // the OS name below must stay within 32.
    EXPECT_EQ(clean_label(device, 80), device) << "the device label is already clean";
    const std::string os = os_name();
    EXPECT_FALSE(os.empty());
    EXPECT_EQ(clean_label(os, 32), os) << "the OS label is already clean";
}

// The app with the opener replaced by a recorder; `fail_with` makes every open fail with that text.
struct OpenerApp {
    testing::TestApp app;
    // Guards `opened` and `fail_with`, which both the opener and the test use. It also makes the
    // struct impossible to copy or move, which the captured `this` requires.
    std::mutex mutex;
    std::vector<std::string> opened;
    std::string fail_with;

    OpenerApp() {
        app.app().plugins().set_opener([this](const std::string& url) -> Result<void> {
            std::lock_guard lock(mutex);
            // A failing open records nothing, so `opened` holds just the addresses that were
            // accepted.
            if (!fail_with.empty()) return fail(fail_with);
            opened.push_back(url);
            return {};
        });
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        // Takes the list and leaves it empty, so each check sees only what was opened since the
        // one before.
        return std::exchange(opened, {});
    }
};

TEST(AccountOpenPage, OpensEveryKnownPageOnTheOrigin) {
    OpenerApp o;
    o.app.app().manage(std::make_shared<Website>(site("https://account.velmoran.example")));
    // Runs over the app's own list, so a page added there is tested without a change here.
    for (std::string_view page : kWebsitePages) {
        // Doubled braces are fmt's way to write one: for "pricing" the payload is
        // {"page":"pricing"}.
        EXPECT_EQ(o.app.invoke("account_open_page", fmt::format(R"({{"page":"{}"}})", page)), "null") << page;
        // Comparing the whole list also catches a page that is opened twice.
        EXPECT_EQ(o.taken(),
                  std::vector<std::string>{fmt::format("https://account.velmoran.example/{}", page)});
    }
    EXPECT_EQ(o.app.invoke("account_open_devices"), "null");
    EXPECT_EQ(o.taken(), std::vector<std::string>{"https://account.velmoran.example/account/devices"});
}

TEST(AccountOpenPage, Refusals) {
    OpenerApp o;
    struct Case {
        std::string_view payload;
        std::string_view expected;
    };
    // Names are matched exactly: another case, a closing slash or a path around a known name is
    // enough to refuse it, so the frontend can't steer the browser to another address. The last
    // two rows fail earlier, while the arguments are read.
    const Case cases[] = {
        {R"({"page":"Account"})", "Unknown website page: Account"},
        {R"({"page":"account/"})", "Unknown website page: account/"},
        {R"({"page":"../account"})", "Unknown website page: ../account"},
        {R"({"page":""})", "Unknown website page: "},
        {R"({"page":"//elsewhere.example/docs"})", "Unknown website page: //elsewhere.example/docs"},
        {R"({"page":3})",
         "invalid args `page` for command `account_open_page`: invalid type: integer `3`, expected a string"},
        {R"({})",
         "invalid args `page` for command `account_open_page`: command account_open_page missing required "
         "key page"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(o.app.invoke_error("account_open_page", c.payload), c.expected) << c.payload;
    EXPECT_TRUE(o.taken().empty()) << "nothing is opened for a refused page";
}

TEST(AccountOpenPage, OriginAndOpenerFailures) {
    OpenerApp o;
    // The test keeps its own pointer to the Website it hands over, so it can change the origin
    // later.
    auto chosen = std::make_shared<Website>(site("http://velmoran.example"));
    o.app.app().manage(chosen);
    EXPECT_EQ(o.app.invoke_error("account_open_page", R"({"page":"docs"})"),
              "The account website must use HTTPS (or loopback HTTP for local development).");
    EXPECT_EQ(o.app.invoke_error("account_open_devices"),
              "The account website must use HTTPS (or loopback HTTP for local development).");
    EXPECT_TRUE(o.taken().empty());

    // Takes effect without another manage() call, because the app holds this same object and the
    // commands check the origin each time they run.
    chosen->origin = "https://velmoran.example";
    {
        // The opener reads `fail_with` under this lock. The inner scope frees it before the next
        // call; held any longer, it would block the opener.
        std::lock_guard lock(o.mutex);
        o.fail_with = "no handler for https";
    }
    EXPECT_EQ(o.app.invoke_error("account_open_page", R"({"page":"contact"})"),
              "Could not open the browser: no handler for https");
    EXPECT_EQ(o.app.invoke_error("account_open_devices"), "Could not open the browser: no handler for https");
}

// With no Website managed, the command uses the built-in origin. The opener is still the recorder,
// so no browser starts.
TEST(AccountOpenPage, BuiltInOriginWithoutAChoice) {
    OpenerApp o;
    EXPECT_EQ(o.app.invoke("account_open_page", R"({"page":"pricing"})"), "null");
    EXPECT_EQ(o.taken(), std::vector<std::string>{std::string(built_in_origin()) + "/pricing"});
}

}  // namespace
}  // namespace velmoran::account
