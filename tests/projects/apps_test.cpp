// Running apps' pure parts: the page-check server's request paths, the local address found in a piece
// of output, the two built-in patterns, the kept output and the running entries' handles.
#include "projects/apps.h"

#include <gtest/gtest.h>

#include "base/ansi.h"
#include "base/utf8.h"

namespace velmoran::project_apps {
namespace {

struct SegmentsCase {
    std::string_view name;
    std::string_view path;
    std::vector<std::string> segments;
};

TEST(DecodePathSegments, SplitsThenDecodesEachSegmentOnItsOwn) {
    // The order matters for "/a%2Fb": split on '/' first, it is one segment, which then decodes to
    // "a/b". Decoding first would make two. A lone 0xFF isn't valid UTF-8 and becomes U+FFFD, the
    // bytes EF BF BD.
    const SegmentsCase cases[] = {
        {"encoded space", "/docs/My%20File.pdf", {"docs", "My File.pdf"}},
        {"root", "/", {}},
        {"encoded slash stays inside", "/a%2Fb", {"a/b"}},
        {"empty segments skipped", "//a///b/", {"a", "b"}},
        {"invalid bytes replaced", "/%FF/ok", {"\xEF\xBF\xBD", "ok"}},
        {"backslash is no separator", "/a\\b", {"a\\b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_path_segments(c.path), c.segments) << c.name;
}

// An empty address means that no local address may be found in the text.
struct AddressCase {
    std::string_view name;
    std::string_view text;
    std::optional<std::string> address;
};

TEST(NormalizeLocalUrl, FindsTheFirstLocalAddressAsItCanBeOpened) {
    const AddressCase cases[] = {
        {"any host written as localhost", "Serving on http://0.0.0.0:8000/", "http://localhost:8000/"},
        {"the IPv6 any host too", "Serving on http://[::]:8000", "http://localhost:8000"},
        {"IPv6 loopback kept", "Serving on http://[::1]:8000", "http://[::1]:8000"},
        {"vite's line", "  Local:   http://127.0.0.1:5173/", "http://127.0.0.1:5173/"},
        {"comma after the path", "at http://localhost:3000/, ready", "http://localhost:3000/"},
        {"full stop after a path", "Open http://localhost:3000/docs.", "http://localhost:3000/docs"},
        {"several marks after the path", "http://localhost:3000/a.;,.", "http://localhost:3000/a"},
        {"full stop after the port", "Open http://localhost:3000.", "http://localhost:3000"},
        {"bracket after the port", "(http://localhost:3000) ready", "http://localhost:3000"},
        {"bracket after a path", "(see http://localhost:3000/x) ready", "http://localhost:3000/x"},
        {"quote ends the path", "url='http://localhost:3000/a'", "http://localhost:3000/a"},
        {"escapes inside and around", "\x1b[32mhttp://local\x1b[1mhost:3000\x1b[0m/\x1b[0m",
         "http://localhost:3000/"},
        {"capitals kept", "HTTP://LOCALHOST:8000/App", "HTTP://LOCALHOST:8000/App"},
        {"mixed-case host", "https://LocalHost:8443", "https://LocalHost:8443"},
        {"one-digit port is no port", "open http://localhost:8", "http://localhost"},
        {"at most five digits", "http://localhost:1234567", "http://localhost:12345"},
        {"the first of two", "http://127.0.0.1:1234/ and http://localhost:5678/", "http://127.0.0.1:1234/"},
        {"glued to a letter", "xhttp://localhost:3000", std::nullopt},
        {"glued to an accented letter", "\xC3\xA9http://localhost:3000", std::nullopt},
        {"another host", "http://127.0.0.2:3000/", std::nullopt},
        {"a public host", "http://example.com:3000/", std::nullopt},
        {"a longer word", "http://localhostx:3000", "http://localhost"},
        {"ideographic space ends the path",
         "http://localhost:3000/a\xE3\x80\x80"
         "b",
         "http://localhost:3000/a"},
        {"no-break space ends the path",
         "http://localhost:3000/a\xC2\xA0"
         "b",
         "http://localhost:3000/a"},
        {"digits of another script", "http://localhost:\xD9\xA3\xD9\xA0\xD9\xA0\xD9\xA0/",
         "http://localhost:\xD9\xA3\xD9\xA0\xD9\xA0\xD9\xA0/"},
        {"nothing", "compiling...", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_local_url(c.text), c.address) << c.name;
}

// Every match of the escape pattern removed, as a reference for strip_ansi's own scanner.
std::string remove_matches(const projects::FixedPattern& pattern, std::string_view text) {
    std::string out;
    // `at` is where the text not yet handled begins. In "\x1b[32mready \x1b[0m" the first match
    // covers 0 to 5, the second starts at 11, so "ready " is copied and `at` ends at 15. The loop
    // moves on only if a match has a length above zero.
    std::size_t at = 0;
    while (auto found = pattern.find(text, at)) {
        out.append(text.substr(at, found->start - at));
        at = found->start + found->length;
    }
    out.append(text.substr(at));
    return out;
}

TEST(Patterns, AreTheFixedTextsAndAgreeWithTheEscapeScanner) {
    // The lengths pin the two pattern texts: an edit that makes either longer or shorter fails
    // here.
    EXPECT_EQ(LOCAL_URL().source().size(), 93u);
    EXPECT_EQ(ANSI_ESCAPE().source().size(), 25u);
    // Besides complete sequences there are an unfinished one and one cut short by another, where a
    // hand-written scanner and a pattern could most easily disagree.
    const std::string_view texts[] = {
        "\x1b[32mready \x1b[0m",  "\x1b]0;title\x07 stays",  "\x1b[?25l\x1b[2K\x1b[1G50%",
        "\x1b[1;31;40mred\x1b[m", "\x1b[ q cursor",          "unfinished \x1b[12",
        "\x1b[\x1b[0m",           "plain \xC3\xA9t\xC3\xA9",
    };
    for (auto text : texts)
        EXPECT_EQ(strip_ansi(text), remove_matches(ANSI_ESCAPE(), text)) << text;
    // Compared with a written-out result too, as the scanner and the pattern could agree on a
    // wrong one.
    EXPECT_EQ(strip_ansi("\x1b[32mready \x1b[0m"), "ready ");
}

// Puts an entry straight into the table, with no process behind it, so the tests can feed output
// chunk by chunk through push_output().
class Output : public ::testing::Test {
protected:
    Output() {
        auto flag = StopFlag::make();
        table = apps.table();
        table->apps.insert_or_assign(
            id, AppEntry{{id, "p", "serve", 1, {}, true, {}}, {}, nullptr, std::move(flag.sender)});
    }
    // at() throws when the entry is missing, so this is only for tests in which the entry still
    // exists.
    AppEntry& entry() { return table->apps.at(id); }

    RunningApps apps;
    std::shared_ptr<RunningApps::Table> table;
    std::string id = "a000000000001";
};

TEST_F(Output, KeepsTheLastBytesFromAWholeCharacter) {
    push_output(*table, id, "a");
    std::string chunk;
    for (int i = 0; i < 30'000; ++i)
        chunk += "\xE2\x82\xAC";
    // 8,191 is 2,730 euro signs of 3 bytes plus the first byte of another. That single byte turns
    // into a replacement character of 3 bytes, which makes 8,190 + 3 = 8,193.
    push_output(*table, id, chunk.substr(0, 8'191));  // ends inside a character: replaced by itself
    push_output(*table, id, chunk);
    push_output(*table, id, "end");
    const std::string& output = entry().output;
    // 1 + 8,193 (the cut character's replacement) + 90,000 + 3 bytes: the cut at length - 65,536 lands
    // on the last byte of a euro sign and moves to the next one.
    EXPECT_EQ(output.size(), kKeptOutputBytes - 1);
    EXPECT_TRUE(utf8::is_valid(output));
    EXPECT_EQ(output.substr(0, 3), "\xE2\x82\xAC");
    // The last six bytes are one whole euro sign and "end", so the newest output is kept and the
    // cut falls at the front.
    EXPECT_EQ(output.substr(output.size() - 6),
              "\xE2\x82\xAC"
              "end");
}

TEST_F(Output, LooksForTheAddressInEachChunkAloneAndKeepsTheFirst) {
    push_output(*table, id, "Listening on http://");
    // The kept output joins the two chunks into a complete address, yet the entry's address stays
    // empty, because the search sees one chunk at a time.
    push_output(*table, id, "localhost:3000/\n");
    EXPECT_EQ(entry().app.address, std::nullopt) << "an address split between chunks is not searched across";
    push_output(*table, id, "\x1b[1mhttp://0.0.0.0:4000/\x1b[0m\n");
    push_output(*table, id, "also http://localhost:5000/\n");
    EXPECT_EQ(entry().app.address, "http://localhost:4000/");
    EXPECT_EQ(app_output(apps, id).value(),
              "Listening on http://localhost:3000/\nhttp://0.0.0.0:4000/\nalso http://localhost:5000/\n");
    EXPECT_EQ(app_output(apps, "a999999999999").error().message, "That app isn't in the list any more.");
}

TEST_F(Output, IsGoneWithItsEntry) {
    stop_project_apps(apps, "p");
    // Output can still arrive after the entry has been removed. It must be dropped, not bring the
    // entry back.
    push_output(*table, id, "late");
    EXPECT_TRUE(table->apps.empty());
}

TEST(CollectRunningEntryIds, GivesTheRunningAppsHandlesAbsentOnesIncluded) {
    // A real child is needed only to get a process handle to compare. It is waited for at once, so
    // the test leaves no process behind.
    auto child = proc_guard::spawn({"/bin/true", {}, {}, false, "", proc_guard::Stdio::Null});
    ASSERT_TRUE(child) << child.error().message;
    child->process->wait();
    RunningApps apps;
    auto table = apps.table();
    auto add = [&](std::string id, bool running, std::shared_ptr<proc_guard::Process> pid) {
        RunningApp app{id, "p", id, 1, {}, running, {}};
        table->apps.insert_or_assign(id, AppEntry{app, {}, std::move(pid), {}});
    };
    add("a1", true, child->process);
    // A running app without a handle still counts and gives a null entry, so the caller can tell
    // that something runs which it can't reach yet. The third app has a handle but has ended, so
    // it is left out.
    add("a2", true, nullptr);
    add("a3", false, child->process);
    auto ids = collect_running_entry_ids(*table);
    ASSERT_EQ(ids.size(), 2u);
    // Counted instead of compared by position, so the test doesn't depend on the table's order.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), nullptr), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), child->process), 1);
}

TEST(RunningAppToJson, LeavesOutWhatIsNotKnown) {
    // Unknown values are left out, not written as null; the command tests rely on this when they
    // expect get("address") to find nothing.
    EXPECT_EQ(running_app_to_json({"a1", "p", "npm run dev", 5, {}, true, {}}),
              R"({"id":"a1","projectId":"p","command":"npm run dev","startedAt":5,"running":true})");
    EXPECT_EQ(running_app_to_json({"a1", "p", "x", 5, "http://localhost:3000/", false, 1}),
              R"({"id":"a1","projectId":"p","command":"x","startedAt":5,"address":"http://localhost:3000/",)"
              R"("running":false,"exitCode":1})");
}

}  // namespace
}  // namespace velmoran::project_apps
