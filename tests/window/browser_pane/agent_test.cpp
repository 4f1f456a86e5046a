// The page agent's acting operations on the pane: a reading that numbers what can be acted on from the
// view down, the numbers every later operation takes, fields it refuses, and players and sliders.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "browser/agent.h"
#include "browser/input.h"
#include "json/reader.h"
#include "json/writer.h"
#include "pane_support.h"

namespace velmoran::testing {
namespace {

using framework::Webview;

// One agent operation, its answer as compact JSON or "failed: <sentence>".
std::string agent(const Webview& pane, std::string op, std::string_view args = "{}") {
    // Arguments that do not parse stop here with their own text, so a mistake in a test's JSON
    // shows up as "bad args" and is not mistaken for an answer of the agent.
    auto parsed = json::parse(args);
    if (!parsed) return "bad args";
    // Two kinds of failure stay apart: a call that fails gives "failed: ...", while an operation
    // that answers with an "error" or "refused" member is a successful call and comes back as
    // JSON.
    auto answer = await(browser::agent_call(pane, std::move(op), std::move(*parsed)));
    if (!answer) return "failed: " + answer.error().message;
    std::string out;
    json::write(out, *answer);
    return out;
}

// A field of an answer as JSON text ("" when missing).
std::string field(const std::string& answer, std::string_view key) {
    // The value comes back as JSON text, so a string keeps its quotes and expectations must
    // include them: a title Kept is "\"Kept\"", while a boolean is plain true. An answer beginning
    // with "failed: " is not JSON and gives "", the same as a missing key.
    auto parsed = json::parse(answer);
    if (!parsed) return "";
    const auto* value = parsed->get(key);
    if (!value) return "";
    std::string out;
    json::write(out, *value);
    return out;
}

// The number the last reading gave the element with this id, as the page sees it.
std::string number_of(const Webview& pane, std::string_view id) {
    // A step's result is JSON text, so the number arrives as "\"3\"" and the quotes are cut off to
    // leave 3. An element without a number yields an empty string through the || ''.
    // getElementById does not look inside shadow roots, so a field in one has to be asked for
    // through its host.
    auto seen = step(pane, "document.getElementById('" + std::string(id) + "').dataset.vm || ''");
    return seen.size() >= 2 ? seen.substr(1, seen.size() - 2) : seen;
}

// The tests share one pane, so loading the fixture is what clears the numbers and marks an earlier
// test left in the page. The fixed size matters too, because readings start at the view and points
// are given within it.
Webview agent_page(std::string_view fixture) {
    auto pane = show_pane({0, 0, 640, 480});
    load_fixture(pane, fixture);
    return pane;
}

}  // namespace

// Clicks at the point an earlier answer carries, so it works with any operation that returns x and
// y, such as "target", or "focus" on something that is not a text field.
std::string click(const Webview& pane, const std::string& answer) {
    auto x = json::parse(field(answer, "x"));
    auto y = json::parse(field(answer, "y"));
    // An answer can hold null for x and y, which parses but is not a number; that case ends here
    // instead of clicking somewhere arbitrary.
    if (!x || !y || !x->is_number() || !y->is_number()) return "no point in " + answer;
    auto clicked = await(browser::click_at(pane, x->to_f64(), y->to_f64()));
    return clicked ? "clicked" : "failed: " + clicked.error().message;
}

// The agent goes to a document once; its world keeps it there (and only there) for the later calls, out
// of the page's reach.
TEST(PaneAgent, TheAgentsWorldKeepsTheAgentForItsDocumentAndThePageCanNotReachIt) {
    auto pane = agent_page("/agent/kept.html");
    const auto world = framework::ScriptWorld::isolated(std::string(browser::kAgentWorld));
    const std::string kept = "typeof globalThis[Symbol.for('velmoran.agent')]";
    auto in_world = [&](const std::string& script) {
        return text_of(await(browser::run_step(pane, script, world)));
    };
    // Looking up the symbol before any agent call shows that the world starts empty, so the
    // function found further down must have been put there by the call in between.
    EXPECT_EQ(in_world(kept), R"("undefined")");
    // The page's own function under the same symbol is not the agent.
    EXPECT_EQ(field(agent(pane, "sig"), "url"), R"(")" + fixture_url("/agent/kept.html") + R"(")");
    EXPECT_EQ(in_world(kept), R"("function")");
    // The next call goes to the function kept there, without sending the agent again.
    in_world(
        "globalThis[Symbol.for('velmoran.agent')] = function (op, args) { return {kept: op, args: args}; }");
    // The replaced function lists kept before args, yet the expected text has args first: members
    // come out in name order, and whole answers compared as strings in these tests have to be
    // written that way.
    EXPECT_EQ(agent(pane, "sig", R"({"a":[1,"x"]})"), R"({"args":{"a":[1,"x"]},"kept":"sig"})");
    // A new document has no agent until the first call sends it.
    load_fixture(pane, "/agent/kept.html");
    EXPECT_EQ(in_world(kept), R"("undefined")");
    // The first call after the load uses another operation than before: the agent is sent again
    // whichever operation comes first.
    EXPECT_EQ(field(agent(pane, "state"), "title"), R"("Kept")");
    EXPECT_EQ(field(agent(pane, "sig"), "url"), R"(")" + fixture_url("/agent/kept.html") + R"(")");
}

TEST(PaneAgent, AReadingStartsAtTheViewWithTheCoveringDialogFirstAndNumbersShadowFieldsToo) {
    // Numbers follow the order of the reading, not of the document: the dialog's button comes last
    // among the numbered elements found in the document, yet has 1. The field in the shadow root
    // takes 7, between its neighbours 6 and 8, although querySelectorAll on the document does not
    // find it.
    auto pane = agent_page("/agent/read.html");
    const std::string read = agent(pane, "read", R"({"maxChars":0})");
    // The dialog's button is printed twice under the same number, once in the dialog's text and
    // once as the way to close it. Counting then goes on beneath the dialog from 2, so one reading
    // has a single run of numbers.
    EXPECT_EQ(field(read, "text"),
              R"("A dialog covers the page:\nWe use cookies. [1] button \"Accept all\"\n)"
              R"(To close it: [1] button \"Accept all\"\nThe page beneath:\nStart of the view.\n)"
              R"([2] link \"Plain page\" [3] button \"Go now\" Colour [4] select list \"Colour\" (Red) )"
              R"([5] check box \"I agree\" (checked) I agree [6] text field \"Your name\" (\"Ann\")\n)"
              R"([7] text field \"Inside field\"\n[8] button \"Under the banner\"\n")");
    EXPECT_EQ(field(read, "above"), "true");
    EXPECT_EQ(field(read, "below"), "false");
    // The numbers are in the page, the hidden button has none, and the field in the shadow root has its own.
    EXPECT_EQ(step(pane,
                   "[...document.querySelectorAll('[data-vm]')].map(e => e.id + '=' + e.dataset.vm)"
                   ".concat(document.getElementById('host').shadowRoot.getElementById('inner').dataset.vm)"),
              R"(["=2","go=3","colour=4","agree=5","name=6","under=8","accept=1","7"])");
    // A second reading renumbers from 1 and leaves no old number behind.
    ASSERT_EQ(step(pane, "document.getElementById('banner').remove(); window.scrollTo(0, 0); 1"), "1");
    const std::string again = agent(pane, "read", R"({"maxChars":0})");
    EXPECT_EQ(field(again, "above"), "false");
    // With the dialog's button gone, the numbers after it move down by one: go from 3 to 2, under
    // from 8 to 7. That is why a number may only be used with the reading that gave it.
    EXPECT_EQ(number_of(pane, "go"), "2");
    EXPECT_EQ(number_of(pane, "under"), "7");
}

TEST(PaneAgent, ALineIsTheLabelTargetAnswersAndCoveredMeansAnotherElementIsOnTop) {
    auto pane = agent_page("/agent/read.html");
    // The reading has to come first, since the ids used below are the numbers it writes into the
    // page; a freshly loaded fixture has none.
    agent(pane, "read", R"({"maxChars":0})");
    const std::string go = agent(pane, "target", R"({"id":3})");
    EXPECT_EQ(field(go, "label"), R"("[3] button \"Go now\"")");
    EXPECT_EQ(field(go, "covered"), "false");
    // The highlight is drawn, lets the pointer through, and the click lands on the element as a person's.
    EXPECT_EQ(step(pane,
                   "const h = document.getElementById('vm-highlight'); "
                   "[getComputedStyle(h).pointerEvents, getComputedStyle(h).borderTopWidth, "
                   "getComputedStyle(h).position]"),
              R"(["none","2px","fixed"])");
    // The highlight is still over the element at this point, so the click also proves that it does
    // not catch the pointer.
    EXPECT_EQ(click(pane, go), "clicked");
    EXPECT_EQ(step(pane, "window.clicks"), "[true]");
    // The highlight disappears in its own time without the test removing it, hence the polling
    // instead of a single look.
    EXPECT_TRUE(page_comes_to(pane, "document.getElementById('vm-highlight') === null", "true"));

    const std::string under = agent(pane, "target", R"({"id":8})");
    EXPECT_EQ(field(under, "covered"), "true");
    // A pointer click at this element's point would land on whatever covers it. "jsclick" goes to
    // the element itself, and the page's list of clicks grows by "under".
    EXPECT_EQ(agent(pane, "jsclick", R"({"id":8})"), R"({"ok":true})");
    EXPECT_EQ(step(pane, "window.clicks"), R"([true,"under"])");

    struct Case {
        std::string_view op;
        std::string_view expected;
    };
    // The reading gave numbers 1 to 8, so 99 matches nothing. Each operation has its own sentence
    // for this, and the comparison is exact, so changing the wording in the agent means changing
    // it here.
    for (
        const Case& c : std::vector<Case>{
            {"target",
             R"({"error":"Element [99] is not on the page any more. Read the page again (browser_read) and use the new numbers."})"},
            {"jsclick", R"({"error":"Element [99] is not on the page any more."})"},
            {"focus",
             R"({"error":"Element [99] is not on the page any more. Read the page again and use the new numbers."})"},
        })
        EXPECT_EQ(agent(pane, std::string(c.op), R"({"id":99,"text":"x"})"), c.expected) << c.op;
}

TEST(PaneAgent, SecretFieldsAreRefusedAndOrdinaryOnesTakeTheFocus) {
    auto pane = agent_page("/agent/fields.html");
    agent(pane, "read", R"({"maxChars":0})");
    // A refusal has its own member, "refused", so a caller can tell it from an "error" about a
    // stale number or a wrong kind of element.
    const std::string refused =
        R"({"refused":"This is a password or payment field. Ask the user to type it themselves in the browser."})";
    for (std::string_view id :
         {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "ccNum", "s9", "s10", "s11", "s12", "otp", "s13"}) {
        const std::string n = number_of(pane, id);
        // Secret fields are numbered like others and are only turned down at "focus". Without this
        // check an empty number would build broken JSON, and the comparison would fail with "bad
        // args" instead of naming the cause.
        ASSERT_FALSE(n.empty()) << id;
        EXPECT_EQ(agent(pane, "focus", R"({"id":)" + n + R"(,"text":"x"})"), refused) << id;
        // The request carried the text x, so an empty value shows that the refusal left the field
        // untouched.
        EXPECT_EQ(step(pane, "document.getElementById('" + std::string(id) + "').value"), R"("")") << id;
    }
    struct Case {
        std::string_view id;
        std::string_view search;
    };
    for (const Case& c : std::vector<Case>{{"o1", "false"},
                                           {"o2", "false"},
                                           {"o3", "false"},
                                           {"o4", "false"},
                                           {"o5", "false"},
                                           {"q", "true"},
                                           {"inform", "true"},
                                           {"find", "true"},
                                           {"plain", "false"}}) {
        const std::string n = number_of(pane, c.id);
        const std::string answer = agent(pane, "focus", R"({"id":)" + n + R"(,"text":"x"})");
        EXPECT_EQ(field(answer, "search"), c.search) << c.id << " " << answer;
        // The compared prefix is the opening quote, the bracket, the number and the closing
        // bracket, which is the number's length plus 3. For 12 that is the five characters "[12],
        // so a label starting with [1] or [123] would not pass.
        EXPECT_EQ(field(answer, "label").substr(0, n.size() + 3), "\"[" + n + "]") << c.id;
        // A count of 1 after every focus shows that the mark moves from field to field and does
        // not pile up.
        EXPECT_EQ(
            step(pane, "[document.activeElement.id, document.querySelectorAll('[data-vm-field]').length]"),
            "[\"" + std::string(c.id) + "\",1]");
    }
    // The marked field gets the focus back when the page moved it; after "target" nothing is marked.
    ASSERT_EQ(step(pane, "document.getElementById('o1').focus(); document.activeElement.id"), R"("o1")");
    EXPECT_EQ(agent(pane, "refocus"), R"({"ok":true})");
    // The focus returns to "plain" because it was the last case of the loop above; adding a case
    // after it changes what is expected here.
    EXPECT_EQ(step(pane, "document.activeElement.id"), R"("plain")");
    agent(pane, "target", R"({"id":1})");
    EXPECT_EQ(agent(pane, "refocus"), R"({"ok":false})");
}

TEST(PaneAgent, ASelectListTakesTheFirstOptionContainingTheTextAndOtherElementsNameTheFields) {
    auto pane = agent_page("/agent/fields.html");
    agent(pane, "read", R"({"maxChars":0})");
    const std::string size = number_of(pane, "size");
    ASSERT_EQ(step(pane,
                   "window.events = []; const s = document.getElementById('size');"
                   "for (const t of ['input', 'change']) s.addEventListener(t, e => events.push(e.type)); 1"),
              "1");
    struct Case {
        std::string_view text;
        std::string_view selected;
    };
    // Matching ignores case, and the empty text is contained in any option, so it picks the first
    // one, Small. Medium has to stay last, because the error message checked below names the
    // current selection.
    for (const Case& c : std::vector<Case>{{"LAR", "Large"}, {"", "Small"}, {"med", "Medium"}}) {
        const std::string answer =
            agent(pane, "focus", R"({"id":)" + size + R"(,"text":")" + std::string(c.text) + R"("})");
        EXPECT_EQ(field(answer, "selected"), "\"" + std::string(c.selected) + "\"") << answer;
        EXPECT_EQ(step(pane, "document.getElementById('size').value"), "\"" + std::string(c.selected) + "\"");
    }
    // Setting a select's value from script fires no events by itself, so the agent has to send
    // them for the page to notice. Three choices with input and then change make six entries.
    EXPECT_EQ(step(pane, "events.join()"), R"("input,change,input,change,input,change")");
    // A text that matches no option leaves the selection at Medium. The raw strings need the x
    // delimiter because the message contains a closing parenthesis followed by a quote, which
    // would end a plain one.
    EXPECT_EQ(agent(pane, "focus", R"({"id":)" + size + R"(,"text":"xl"})"),
              R"x({"error":"No option matching \"xl\" in [)x" + size + R"x(] select list (Medium)"})x");
    const std::string button = number_of(pane, "btn");
    const std::string answer = agent(pane, "focus", R"({"id":)" + button + R"(,"text":"x"})");
    // Finding the text at position 0 makes this a check of the beginning only; the list of fields
    // that follows is examined separately.
    EXPECT_EQ(answer.find(R"({"error":"[)" + button +
                          R"(] button \"Not a field\" is not a text field. Text fields on this page: [)"),
              0u)
        << answer;
    // Six ordinary fields, the secret ones left out.
    auto text = field(answer, "error");
    // The fields are separated by semicolons, so five separators stand for six fields.
    EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 5) << text;
    EXPECT_EQ(text.find("s1"), std::string::npos);
}

TEST(PaneAgent, AnIconThatRevealsAFieldAndTheFocusedFieldInAShadowRoot) {
    auto pane = agent_page("/agent/icons.html");
    agent(pane, "read", R"({"maxChars":0})");
    EXPECT_EQ(
        agent(pane, "activeText"),
        R"({"error":"There is no text field to type into here. Read the page and pick a text field."})");
    const std::string icon = agent(pane, "focus", R"({"id":1,"text":"x"})");
    // "notText" is not an error: the answer still carries a point, so the caller can click the
    // icon and then ask "activeText" which field took the focus.
    EXPECT_EQ(field(icon, "notText"), "true") << icon;
    EXPECT_EQ(click(pane, icon), "clicked");
    // The label has [?] in place of a number because the last reading did not number this field.
    EXPECT_EQ(agent(pane, "activeText"), R"({"label":"[?] search box \"q\"","search":true})");
    // "activeText" marks the field it finds in the same way "focus" does.
    EXPECT_EQ(step(pane, "document.getElementById('box').dataset.vmField"), R"("1")");

    load_fixture(pane, "/agent/read.html");
    agent(pane, "read", R"({"maxChars":0})");
    ASSERT_EQ(step(pane, "document.getElementById('host').shadowRoot.getElementById('inner').focus(); 1"),
              "1");
    // For focus inside a shadow root, document.activeElement gives only the host, so the agent has
    // to look further in to reach the field. It keeps the number 7 from the reading.
    EXPECT_EQ(agent(pane, "activeText"), R"({"label":"[7] text field \"Inside field\"","search":false})");
    EXPECT_EQ(agent(pane, "submit"), R"({"ok":false})");
}

TEST(PaneAgent, SubmitSendsTheFocusedFieldsForm) {
    auto pane = agent_page("/agent/fields.html");
    agent(pane, "read", R"({"maxChars":0})");
    // "submit" takes no number and works on the focused field, so this call has to come before it.
    // The empty text does not clear the field: the form is sent with q=old.
    agent(pane, "focus", R"({"id":)" + number_of(pane, "q") + R"(,"text":""})");
    EXPECT_EQ(agent(pane, "submit"), R"({"ok":true})");
    EXPECT_TRUE(page_comes_to(pane, "location.pathname + location.search", R"("/plain.html?q=old")"));
}

TEST(PaneAgent, PlayersAnswerTheSixActionsAndTheirState) {
    auto pane = agent_page("/agent/media.html");
    // A player's duration is unknown until its metadata has loaded, and both the limit on seeking
    // and the "of 1:00" in the labels depend on it, so the test waits for 60 seconds to be
    // reported.
    ASSERT_TRUE(
        page_comes_to(pane, "[...document.querySelectorAll('audio')].every(a => a.duration === 60)", "true"));
    // No number: the largest player, numbered 90000 + the players on the page.
    const std::string paused = agent(pane, "media", R"({"action":"pause"})");
    EXPECT_EQ(field(paused, "id"), "90002") << paused;
    // The number is written into the page like those of a reading, which lets later calls name
    // this player.
    EXPECT_EQ(number_of(pane, "big"), "90002");
    struct Case {
        std::string_view args;
        std::string_view answer;  // a field of the answer: "ok" or "error"
        std::string_view state;   // the player's state afterwards, or "" to leave it unread
    };
    // The cases run in order on one player, each starting from the state the last one left. Volume
    // is held to 0 to 100 and seeking to 0 to 60 seconds, so 250 becomes 100% and 90 becomes 1:00.
    // A volume above 0 also ends muting, while 0 does not: after 40, mute and 0 the player is
    // still muted, and only unmute shows 0%.
    for (const Case& c : std::vector<Case>{
             {R"({"action":"volume","value":30})", "true", "audio (paused, 0:00 of 1:00, volume 30%)"},
             {R"({"action":"volume","value":250})", "true", "audio (paused, 0:00 of 1:00, volume 100%)"},
             {R"({"action":"mute"})", "true", "audio (paused, 0:00 of 1:00, muted)"},
             {R"({"action":"volume","value":40})", "true", "audio (paused, 0:00 of 1:00, volume 40%)"},
             {R"({"action":"mute"})", "true", ""},
             {R"({"action":"volume","value":0})", "true", "audio (paused, 0:00 of 1:00, muted)"},
             {R"({"action":"unmute"})", "true", "audio (paused, 0:00 of 1:00, volume 0%)"},
             {R"({"action":"volume","value":-5})", "true", "audio (paused, 0:00 of 1:00, volume 0%)"},
             {R"({"action":"seek","value":90})", "true", "audio (ended, 1:00 of 1:00, volume 0%)"},
             {R"({"action":"seek","value":-3})", "true", "audio (paused, 0:00 of 1:00, volume 0%)"},
             {R"({"action":"seek","value":5})", "true", "audio (paused, 0:05 of 1:00, volume 0%)"},
             {R"({"action":"volume"})", R"("Give the volume as a value from 0 to 100.")", ""},
             {R"({"action":"volume","value":"30"})", R"("Give the volume as a value from 0 to 100.")", ""},
             {R"({"action":"seek"})", R"("Give the position as a value in seconds from the start.")", ""},
             {R"({"action":"rewind"})",
              R"("Unknown media action rewind (use play, pause, mute, unmute, volume or seek).")", ""},
         }) {
        const std::string answer = agent(pane, "media", std::string(c.args));
        // An action that worked has "ok", and otherwise the error text is taken, still quoted as
        // JSON; that is why the expected sentences above carry quotes.
        const std::string got = field(answer, "ok").empty() ? field(answer, "error") : field(answer, "ok");
        EXPECT_EQ(got, c.answer) << c.args;
        if (!c.state.empty())
            EXPECT_EQ(agent(pane, "mediaState", R"({"id":90002})"),
                      R"({"label":")" + std::string(c.state) + R"("})")
                << c.args;
    }
    // A number no player has falls back to the choice without one; a numbered player is the one acted
    // on, and its point is the centre, in view, half its height below its top.
    EXPECT_EQ(field(agent(pane, "media", R"({"action":"volume","value":80,"id":90001})"), "id"), "90002");
    // The page's elements are reached by their ids as global names. Only the big player changed to
    // 80, so the unknown number 90001 did not touch the small one.
    EXPECT_EQ(step(pane, "[small.volume, big.volume].map(v => Math.round(v * 100))"), "[100,80]");
    ASSERT_EQ(step(pane, "small.dataset.vm = '5'; 1"), "1");
    const std::string five = agent(pane, "media", R"({"action":"volume","value":80,"id":5})");
    EXPECT_EQ(field(five, "id"), "5");
    // The number 5 was set by the test and not by a reading, so the agent goes by the attribute in
    // the page and keeps no list of its own.
    EXPECT_EQ(step(pane, "[small.volume, big.volume].map(v => Math.round(v * 100))"), "[80,80]");
    EXPECT_EQ(
        step(pane, "const b = small.getBoundingClientRect(); [b.left + b.width / 2, b.top + b.height / 2]"),
        "[" + field(five, "x") + "," + field(five, "y") + "]");
    // Off screen: no point to click.
    ASSERT_EQ(step(pane, "small.style.marginTop = '3000px'; 1"), "1");
    const std::string away = agent(pane, "media", R"({"action":"pause","id":5})");
    // Both members are present and null; missing ones would give empty text here.
    EXPECT_EQ(field(away, "x") + " " + field(away, "y"), "null null");
    // A playing player is chosen over the largest one.
    ASSERT_EQ(step(pane, "small.muted = true; small.play(); 1"), "1");
    // Playback starts some time after play() returns, so the choice below is tested only once the
    // player reports that it is running.
    ASSERT_TRUE(page_comes_to(pane, "small.paused", "false"));
    // Only the beginning is compared, because the position moves on while the player runs.
    EXPECT_EQ(field(agent(pane, "mediaState"), "label").find("\"audio (playing, "), 0u);
}

TEST(PaneAgent, TheVolumeSliderIsMarkedAndReadAndAPageWithoutPlayersSaysSo) {
    auto pane = agent_page("/agent/media.html");
    EXPECT_EQ(agent(pane, "volumeSlider"), R"({"focused":true,"found":true,"max":100,"min":0,"now":70})");
    EXPECT_EQ(step(pane, "[document.activeElement.id, vol.dataset.vmVolume]"), R"(["vol","1"])");
    ASSERT_EQ(step(pane, "seekbar.focus(); vol.setAttribute('aria-valuenow', 'x'); 1"), "1");
    // A value that is not a number reads as 0 instead of failing. The call also takes the focus
    // back from the other slider, as the next check shows.
    EXPECT_EQ(agent(pane, "sliderValue"), R"({"now":0})");
    EXPECT_EQ(step(pane, "document.activeElement.id"), R"("vol")");
    ASSERT_EQ(step(pane, "vol.remove(); 1"), "1");
    // "sliderValue" relies on the slider marked earlier and does not search for another, so
    // removing it gives an error.
    EXPECT_EQ(agent(pane, "sliderValue"), R"({"error":"gone"})");
    // Only a slider that says "volume" counts.
    EXPECT_EQ(agent(pane, "volumeSlider"), R"({"found":false})");

    load_fixture(pane, "/agent/nomedia.html");
    // The slider's own range is reported as it stands, 20 between 10 and 50, and not converted to
    // a percentage.
    EXPECT_EQ(agent(pane, "volumeSlider"), R"({"focused":true,"found":true,"max":50,"min":10,"now":20})");
    for (std::string_view op : {"media", "mediaState"})
        EXPECT_EQ(agent(pane, std::string(op), R"({"action":"play"})"),
                  R"({"error":"There is no video or audio on this page."})");
}

}  // namespace velmoran::testing
