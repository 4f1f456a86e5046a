// The assistant's commands on the pane's page: reading it (again while it says next to nothing), scrolling
// it and moving through its history, each waiting for the page to settle.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser/agent.h"
#include "browser/pane.h"
#include "commands/browser_actions.h"
#include "json/writer.h"
#include "pane_support.h"

namespace velmoran::testing {
namespace {

using framework::Webview;
using namespace std::chrono_literals;

// Settling in short steps and giving up after a second: the fixtures are static once loaded, and the
// one that never settles need not take the app's twelve seconds.
Webview quick_pane(std::string_view fixture) {
    // A function-local static runs its initialiser once, so the first test to ask for a pane
    // registers the short settings and later calls reuse them. This happens before the pane is
    // shown.
    static bool managed = [] {
        browser::SettleSettings quick;
        quick.first_wait = 100ms;
        quick.pause = 100ms;
        quick.poll_limit = 1s;
        window_app().manage(std::make_shared<browser::SettleSettings>(quick));
        return true;
    }();
    (void)managed;
    // The height matters: the scroll test expects steps of 384, worked out from these 480 pixels.
    auto pane = show_pane({0, 0, 640, 480});
    load_fixture(pane, fixture);
    return pane;
}

// A failed Result gets the prefix "failed: ", which keeps it apart from a successful answer whose
// object happens to hold an "error" member. The tests below tell the two apart by this.
std::string text(const Result<json::Value>& answer) {
    if (!answer) return "failed: " + answer.error().message;
    std::string out;
    json::write(out, *answer);
    return out;
}

// Gives the member as JSON text, so a string keeps its quotes. An absent member is an empty text,
// while a JSON null is "null"; the typing test depends on that difference.
std::string member(const Result<json::Value>& answer, std::string_view key) {
    if (!answer) return "failed: " + answer.error().message;
    const json::Value* value = answer->get(key);
    if (!value) return "";
    std::string out;
    json::write(out, *value);
    return out;
}

}  // namespace

// The page keeps its own count in window.numbered, which shows how often it was read. Three
// readings end the attempts even if the text is still short, and the sentence added by ?long makes
// the first one enough.
TEST(PaneActions, AShortPageIsReadThreeTimesALongerOneOnce) {
    struct Case {
        std::string_view fixture;
        std::string_view text;
        std::string_view readings;
    };
    for (const Case& c :
         {Case{"/agent/short.html", R"("[1] link \"a\"\n")", "3"},
          Case{"/agent/short.html?long",
               R"("[1] link \"a\"\nEnough words on this page to be read at once.\n")", "1"}}) {
        auto pane = quick_pane(c.fixture);
        // The command gets the application and not the pane, so the fixture must already be loaded
        // in the pane that is showing.
        auto read = await(commands::browser::browser_read(window_app(), 0));
        EXPECT_EQ(member(read, "changing"), "false") << c.fixture;
        EXPECT_EQ(member(read, "text"), c.text);
        EXPECT_EQ(step(pane, "window.numbered"), c.readings) << c.fixture;
    }
}

TEST(PaneActions, APageThatNeverSettlesIsReadAsChanging) {
    // The returned pane is not needed, as the reading goes through the application.
    quick_pane("/agent/growing.html");
    auto read = await(commands::browser::browser_read(window_app(), 0));
    EXPECT_EQ(member(read, "changing"), "true") << text(read);
    // The page goes on growing, so just the start of its text can be compared.
    EXPECT_EQ(member(read, "text").find("\"A live feed"), 0u);
}

TEST(PaneActions, AnyDirectionButUpScrollsDownAndTheBottomIsTheLargestOffset) {
    auto pane = quick_pane("/agent/long.html");
    auto first = await(commands::browser::browser_scroll(window_app(), "DOWN"));
    EXPECT_EQ(member(first, "y"), "384") << text(first);  // round(0.8 × 480)
    // The answer's "max" is the furthest offset the page can scroll to, taken from the first
    // answer and used as the target for the rest.
    const std::string bottom = member(first, "max");
    Result<json::Value> last = first;
    // Ten more steps of 384 reach 4224 at most, so the fixture must not scroll further than that.
    // Steps beyond the end have to stop at the bottom.
    for (int i = 0; i < 10; ++i)
        last = await(commands::browser::browser_scroll(window_app(), "sideways"));
    EXPECT_EQ(member(last, "y"), bottom);
    auto up = await(commands::browser::browser_scroll(window_app(), "up"));
    // One step up from the bottom, which also shows that the offset was held at the bottom and had
    // not run past it.
    EXPECT_EQ(member(up, "y"), std::to_string(std::stoi(bottom) - 384));
    (void)pane;
}

TEST(PaneActions, HistoryGoesBackAndForwardAndRefusesAnotherAction) {
    auto pane = quick_pane("/agent/long.html");
    // A second page in the same pane gives the history an entry to go back to.
    load_fixture(pane, "/agent/short.html");
    auto back = await(commands::browser::browser_history(window_app(), "back"));
    EXPECT_EQ(member(back, "title"), R"("long")") << text(back);
    EXPECT_EQ(member(back, "ready"), R"("complete")");
    auto forward = await(commands::browser::browser_history(window_app(), "forward"));
    EXPECT_EQ(member(forward, "title"), R"("short")") << text(forward);
    // A property set on window lives as long as its document. It is gone after the reload, which
    // proves that the page was loaded anew and not merely reported again.
    ASSERT_EQ(step(pane, "window.mark = 1; 1"), "1");
    auto reload = await(commands::browser::browser_history(window_app(), "reload"));
    EXPECT_EQ(member(reload, "title"), R"("short")");
    EXPECT_EQ(step(pane, "typeof window.mark"), R"("undefined")");
    // Actions are matched with their case, so "Back" is refused. Unlike scrolling, where an
    // unknown word means down, history has no default.
    EXPECT_EQ(text(await(commands::browser::browser_history(window_app(), "Back"))),
              "failed: unknown action Back");
}

// The number the last reading gave the element with this id, as the page sees it.
std::uint32_t number_of(const Webview& pane, std::string_view id) {
    // Number turns the attribute into a bare JSON number that stoul can parse, where a string
    // would come with quotes. An element the reading did not number gives 0.
    auto seen = step(pane, "Number(document.getElementById('" + std::string(id) + "').dataset.vm || 0)");
    return static_cast<std::uint32_t>(std::stoul(seen));
}

// The agent's reading alone: a page this short would be read three times over by browser_read.
bool read_now(const Webview& pane) {
    // This skips the wait for the page to settle. Some reading has to come before a click or
    // typing, because it hands out the numbers those commands take.
    json::Value args = json::Object{{"maxChars", 0}};
    return static_cast<bool>(await(browser::agent_call(pane, "read", std::move(args))));
}

// The value comes back as JSON, so an empty field is a pair of quotes and not an empty text.
std::string value_of(const Webview& pane, std::string_view id) {
    return step(pane, "document.getElementById('" + std::string(id) + "').value");
}

TEST(PaneActions, AClickIsAPersonsUnlessAnotherElementCoversItAndAGoneOneIsTheAgentsObject) {
    auto pane = quick_pane("/agent/read.html");
    ASSERT_TRUE(await(commands::browser::browser_read(window_app(), 0)));
    // An unknown number is not a failed Result: the command succeeds and passes on the agent's
    // object, whose message tells the assistant how to recover.
    EXPECT_EQ(
        text(await(commands::browser::browser_click(window_app(), 99))),
        R"({"error":"Element [99] is not on the page any more. Read the page again (browser_read) and use the new numbers."})");
    // The refused number must not have clicked anything.
    EXPECT_EQ(step(pane, "window.clicks"), "[]");
    // The reading's numbers are the ones the click hits.
    auto go = await(commands::browser::browser_click(window_app(), number_of(pane, "go")));
    EXPECT_EQ(member(go, "label"), R"("[3] button \"Go now\"")");
    // The page is described after the click has settled, so its state is "complete".
    EXPECT_EQ(member(go, "page"), R"({"ready":"complete","title":"acting page","url":")" +
                                      fixture_url("/agent/read.html") + R"("})");
    EXPECT_EQ(step(pane, "window.clicks"), "[true]");
    // A click at this button's point would land on the banner above it, so it is reached another
    // way. The page then logs "under" instead of true, and the log shows which way each click
    // went.
    auto under = await(commands::browser::browser_click(window_app(), number_of(pane, "under")));
    EXPECT_EQ(member(under, "label"), R"("[8] button \"Under the banner\"")") << text(under);
    EXPECT_EQ(step(pane, "window.clicks"), R"([true,"under"])");
}

TEST(PaneActions, TypingRefusesSecretFieldsPicksOptionsAndFillsOrdinaryFields) {
    auto pane = quick_pane("/agent/fields.html");
    ASSERT_TRUE(await(commands::browser::browser_read(window_app(), 0)));
    // Each of these fields must be refused before a character is entered, so the value is checked
    // as well as the answer. The refusal has a member of its own and is not an "error".
    for (std::string_view id :
         {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "ccNum", "s9", "s10", "s11", "s12", "otp", "s13"}) {
        auto typed =
            await(commands::browser::browser_type(window_app(), number_of(pane, id), "1234", std::nullopt));
        EXPECT_EQ(
            text(typed),
            R"({"refused":"This is a password or payment field. Ask the user to type it themselves in the browser."})")
            << id;
        EXPECT_EQ(value_of(pane, id), R"("")") << id;
    }
    // Ordinary fields take the text, here with characters outside ASCII to check that they survive
    // the trip into the page. Leaving submit unset does not submit them, so "page" is null.
    for (std::string_view id : {"o1", "o2", "o3", "o4", "plain"}) {
        auto typed = await(
            commands::browser::browser_type(window_app(), number_of(pane, id), "typed 世界", std::nullopt));
        EXPECT_EQ(member(typed, "submitted") + " " + member(typed, "page"), "false null") << id;
        // The number is looked up again after typing, so this also checks that typing leaves the
        // numbering as it was.
        EXPECT_EQ(member(typed, "label").find("\"[" + std::to_string(number_of(pane, id)) + "] text field"),
                  0u)
            << text(typed);
        EXPECT_EQ(value_of(pane, id), R"("typed 世界")") << id;
    }
    // Typing again replaces what is there.
    await(commands::browser::browser_type(window_app(), number_of(pane, "o1"), "again", std::nullopt));
    EXPECT_EQ(value_of(pane, "o1"), R"("again")");
    // The option is found regardless of case: "LARGE" picks "Large". Asking for submission has no
    // effect on a list, and "submitted" is then absent, not false.
    auto picked =
        await(commands::browser::browser_type(window_app(), number_of(pane, "size"), "LARGE", true));
    EXPECT_EQ(member(picked, "selected"), R"("Large")") << text(picked);
    EXPECT_EQ(member(picked, "submitted"), "");
    // A search box with submit false: typed, no Enter.
    auto kept = await(commands::browser::browser_type(window_app(), number_of(pane, "q"), "no enter", false));
    EXPECT_EQ(member(kept, "submitted") + " " + member(kept, "page"), "false null");
    // An unchanged path shows that no Enter got through, since a submitted search would have led
    // to another page.
    EXPECT_EQ(step(pane, "[location.pathname, document.getElementById('q').value]"),
              R"(["/agent/fields.html","no enter"])");
    // Without submit a search box gets Enter, and the page it leads to is the answer.
    auto sent =
        await(commands::browser::browser_type(window_app(), number_of(pane, "q"), "find me", std::nullopt));
    EXPECT_EQ(member(sent, "submitted"), "true") << text(sent);
    // The address of the new page proves that the answer waited for the navigation. The space in
    // the text arrives as '+', as forms encode it.
    EXPECT_EQ(member(sent, "page"), R"({"ready":"complete","title":"plain","url":")" +
                                        fixture_url("/plain.html?q=find+me") + R"("})");
}

TEST(PaneActions, AnInertEnterIsFollowedByTheFormsOwnSubmission) {
    auto pane = quick_pane("/agent/inert.html");
    // The quick reading is enough to give the field its number 1.
    ASSERT_TRUE(read_now(pane));
    auto sent = await(commands::browser::browser_type(window_app(), 1, "inert", std::nullopt));
    EXPECT_EQ(member(sent, "submitted"), "true") << text(sent);
    // Enter was pressed (and prevented by the page); the form's own submission left the page.
    EXPECT_EQ(member(sent, "page"), R"({"ready":"complete","title":"plain","url":")" +
                                        fixture_url("/plain.html?q=inert") + R"("})");
}

TEST(PaneActions, AnIconThatRevealsAFieldIsClickedAndTheFieldTypedInto) {
    auto pane = quick_pane("/agent/icons.html");
    ASSERT_TRUE(read_now(pane));
    // Number 1 is the icon and not the field: the command clicks it, finds the field that appears
    // and types there.
    auto typed = await(commands::browser::browser_type(window_app(), 1, "shown", false));
    // The field was not there at the reading and so has no number, which the label shows as "[?]".
    EXPECT_EQ(text(typed), R"({"label":"[?] search box \"q\"","page":null,"submitted":false})");
    EXPECT_EQ(value_of(pane, "box"), R"("shown")");

    // Clicking this page's control brings up no field, so the text goes nowhere and the agent's
    // object explains it.
    load_fixture(pane, "/agent/blind.html");
    ASSERT_TRUE(read_now(pane));
    EXPECT_EQ(
        text(await(commands::browser::browser_type(window_app(), 1, "lost", std::nullopt))),
        R"({"error":"There is no text field to type into here. Read the page and pick a text field."})");

    load_fixture(pane, "/agent/read.html");
    ASSERT_TRUE(await(commands::browser::browser_read(window_app(), 0)));
    auto inner = await(commands::browser::browser_type(window_app(), 7, "in the shadow", std::nullopt));
    EXPECT_EQ(member(inner, "label"), R"("[7] text field \"Inside field\"")") << text(inner);
    // document.getElementById does not look inside a shadow tree, so value_of cannot be used and
    // the field is reached through its host.
    EXPECT_EQ(step(pane, "document.getElementById('host').shadowRoot.getElementById('inner').value"),
              R"("in the shadow")");
}

// The text given for a failure cannot equal a fixture address, so a failed lookup also fails the
// comparison.
std::string address_of(const Webview& pane) {
    auto url = await(framework::current_url(pane));
    return url ? *url : "failed: " + url.error().message;
}

TEST(PaneActions, TheAssistantsAddressIsCheckedAndHoldsThePaneOffLocalHostsUntilTheUserOpensOne) {
    auto pane = quick_pane("/agent/long.html");
    const std::string there = fixture_url("/agent/long.html");
    auto refused =
        await(commands::browser::browser_navigate(window_app(), fixture_url("/agent/short.html"), true));
    EXPECT_EQ(text(refused), "failed: Blocked: 127.0.0.1 points to this computer or a private network");
    // A refused navigation must leave the pane where it was.
    EXPECT_EQ(address_of(pane), there);
    // The user's address opens.
    auto opened =
        await(commands::browser::browser_navigate(window_app(), fixture_url("/agent/short.html"), false));
    EXPECT_EQ(member(opened, "url"), "\"" + fixture_url("/agent/short.html") + "\"") << text(opened);
    EXPECT_FALSE(browser::pane_held_for_assistant());

    // As after the assistant opened a public page: the page sending the pane to a local host goes nowhere.
    browser::hold_pane_for_assistant(true);
    // The script ends in 1 so that the step has a value to return; the page then tries to leave by
    // itself, without any command.
    ASSERT_EQ(step(pane, "location.href = '" + there + "'; 1"), "1");
    // Reading waits for the page to settle, which gives the navigation time to happen if it were
    // going to. Checking the address at once could pass too early.
    auto held = await(commands::browser::browser_read(window_app(), 0));
    EXPECT_EQ(address_of(pane), fixture_url("/agent/short.html"));
    struct Case {
        std::string_view address;
        bool allowed;
    };
    // While the hold lasts, loopback and private addresses, localhost and .local names are refused
    // in both IPv4 and IPv6 form, and so is file:. Public sites and about:blank stay open.
    for (const Case& c :
         {Case{"http://127.0.0.1:8080/", false}, Case{"http://localhost/", false},
          Case{"http://10.1.2.3/", false}, Case{"http://[::1]/", false}, Case{"http://printer.local/", false},
          Case{"https://example.com/", true}, Case{"about:blank", true}, Case{"file:///etc/passwd", false}})
        EXPECT_EQ(browser::pane_allows(c.address), c.allowed) << c.address;
    // The user opens an address: the hold ends.
    auto back = await(commands::browser::browser_navigate(window_app(), there, false));
    EXPECT_EQ(member(back, "url"), "\"" + there + "\"") << text(back);
    EXPECT_FALSE(browser::pane_held_for_assistant());
    // The same address was refused a moment ago, so the difference comes from the hold alone.
    EXPECT_TRUE(browser::pane_allows("http://127.0.0.1:8080/"));
    // The limit to http and https applies to the user's addresses too, with or without a hold.
    for (std::string_view bad : {"ftp://example.com/", "file:///etc/passwd"})
        EXPECT_EQ(text(await(commands::browser::browser_navigate(window_app(), std::string(bad), false))),
                  "failed: Only http and https addresses can be opened");
}

// An empty value is not the same as 0: "volume" without one is an error. An empty id leaves the
// choice of the player to the command.
Result<json::Value> media(std::string action, std::optional<double> value = std::nullopt,
                          std::optional<std::uint32_t> id = std::nullopt) {
    return await(commands::browser::browser_media(window_app(), std::move(action), value, id));
}

// A duration of 60 seconds means the player's metadata has loaded, and the labels below print it
// as 1:00. The assertion returns from this helper alone, so the calling test goes on after a
// failure.
void wait_for_player(const Webview& pane) {
    ASSERT_TRUE(page_comes_to(pane, "document.getElementById('player').duration", "60"));
}

TEST(PaneActions, TheVolumeGoesThroughTheSitesSliderWhenThereIsOne) {
    auto pane = quick_pane("/agent/slider.html?media");
    wait_for_player(pane);
    auto set = media("volume", 30);
    // The label itself contains a parenthesis followed by a quote, which would end a plain raw
    // string, hence the x in the delimiter.
    EXPECT_EQ(
        text(set),
        R"x({"label":"audio (paused, 0:00 of 1:00, volume 30%) (the site's volume slider is at 30%)"})x");
    // The slider starts at 80, so ten key presses to reach 30 means 5 points for each.
    EXPECT_EQ(step(pane, "[vol.getAttribute('aria-valuenow'), presses]"), R"(["30",10])");

    // Without a player the slider still moves, and the agent's object says so; halves round up.
    load_fixture(pane, "/agent/slider.html");
    // From 80, a request for 49.5 is rounded to 50 and the slider stops exactly there. The answer
    // carries both the error about the missing player and the label.
    EXPECT_EQ(text(media("volume", 49.5)), R"x({"error":"There is no video or audio on this page.",)x"
                                           R"x("label":"media (the site's volume slider is at 50%)"})x");
    EXPECT_EQ(step(pane, "vol.getAttribute('aria-valuenow')"), R"("50")");

    // A slider that ignores the keys: three readings, then the player's own volume.
    load_fixture(pane, "/agent/slider.html?media&stuck");
    wait_for_player(pane);
    EXPECT_EQ(text(media("volume", 30)), R"x({"label":"audio (paused, 0:00 of 1:00, volume 30%)"})x");
    // The slider still stands at 80 while the player is at 30. The player's volume runs from 0 to
    // 1, so it is multiplied by 100 and rounded before comparing.
    EXPECT_EQ(step(pane, "[vol.getAttribute('aria-valuenow'), Math.round(player.volume * 100)]"),
              R"(["80",30])");
}

TEST(PaneActions, ANumberedPlayerOrNoValueLeavesTheSliderAlone) {
    auto pane = quick_pane("/agent/slider.html?media");
    wait_for_player(pane);
    json::Value args = json::Object{{"maxChars", 0}};
    ASSERT_TRUE(await(browser::agent_call(pane, "read", std::move(args))));
    const std::uint32_t player = number_of(pane, "player");
    // Naming a player by number sets the volume on that element directly, so the label has no note
    // about a slider.
    EXPECT_EQ(text(media("volume", 40, player)), R"x({"label":"audio (paused, 0:00 of 1:00, volume 40%)"})x");
    EXPECT_EQ(text(media("volume")), R"({"error":"Give the volume as a value from 0 to 100."})");
    // Neither call may touch the slider: it is still at 80, no key was pressed, and it does not
    // carry the data-vm-volume attribute.
    EXPECT_EQ(step(pane, "[vol.getAttribute('aria-valuenow'), presses, vol.hasAttribute('data-vm-volume')]"),
              R"(["80",0,false])");
    // Seeking to 90 in a clip of 60 seconds stops at the end, so the player reports "ended". The
    // volume of 40 from the earlier call is kept.
    EXPECT_EQ(text(media("seek", 90)), R"x({"label":"audio (ended, 1:00 of 1:00, volume 40%)"})x");
    // An unknown media action is answered with the agent's error object, whereas an unknown
    // history action is a failed Result.
    EXPECT_EQ(
        text(media("rewind")),
        R"x({"error":"Unknown media action rewind (use play, pause, mute, unmute, volume or seek)."})x");
    load_fixture(pane, "/agent/nomedia.html");
    EXPECT_EQ(text(media("play")), R"({"error":"There is no video or audio on this page."})");
}

TEST(PaneActions, APlayTheSiteHoldsBackIsFollowedByAPersonsClickOnThePlayer) {
    auto pane = quick_pane("/agent/trusted.html");
    wait_for_player(pane);
    auto played = media("play");
    // The position moves on while the player runs, so the comparison stops before the time.
    EXPECT_EQ(member(played, "label").find("\"audio (playing, "), 0u) << text(played);
    // One logged click shows that the plain play call did not suffice and that exactly one click
    // followed.
    EXPECT_EQ(step(pane, "window.clicks"), "[true]");
    // Off screen there is no point to click: the paused state is the answer.
    load_fixture(pane, "/agent/trusted.html?away");
    wait_for_player(pane);
    // The player stays paused, and this is reported as its state and not as an error.
    EXPECT_EQ(text(media("play")), R"x({"label":"audio (paused, 0:00 of 1:00, muted)"})x");
    EXPECT_EQ(step(pane, "window.clicks"), "[]");
}

}  // namespace velmoran::testing
