// The menu commands the page builds its menus with, on the headless app's recording menu host: the
// refusals, the resource table, clicks reaching the page as "app-menu", accelerators and the theme.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/menus.h"
#include "support/test_app.h"

namespace velmoran::lib_test {
namespace {

using framework::CapturedEvent;
using testing::TestApp;

// The handler does nothing and returns false, so the plugin commands in these tests have to be
// answered without any help from it.
TestApp::Options bare() {
    TestApp::Options o;
    o.handler = [](framework::App&, framework::Call&) { return false; };
    return o;
}

// The page's menu bar: File (New chat, Quit) and View (Dark, a check item), plus a context menu with
// a bare Delete key.
constexpr std::string_view kBar = R"({"kind":"menu","options":{"id":"bar","items":[
    {"kind":"submenu","id":"file","text":"_File","items":[
        {"kind":"item","id":"new-chat","text":"_New chat","accelerator":"CmdOrCtrl+N"},
        {"kind":"predefined","predefined":"separator"},
        {"kind":"predefined","id":"quit","predefined":"quit"}]},
    {"kind":"submenu","id":"view","text":"_View","items":[
        {"kind":"check","id":"dark","text":"_Dark","checked":false},
        {"kind":"item","id":"two words \"quoted\" über","text":"Odd"}]}]}})";

// The error is the text without the "rejected: " in front, which the loop adds. The payload is
// JSON text, except in the case named "bytes", where it is ignored.
struct Case {
    std::string_view name;
    std::string_view command;
    std::string_view payload;
    std::string_view error;
};

// One table for all refusals, from unreadable arguments to calls that don't fit the object. Errors
// inside a tree give the path to the value, such as items[1].enabled for the second item.
// Positions may equal the number of items, which means the end: File holds 3 items, so inserting
// at 4 is the first position refused.
TEST(MenuCommands, RefuseBadArgumentsWithTheirTexts) {
    TestApp t(bare());
    // The cases name objects by rid, so this tree must be the first thing made. Numbers are given
    // depth first from 1, a parent before its items; adding an item to the bar would shift the
    // numbers after it.
    ASSERT_EQ(t.invoke("plugin:menu|new", kBar), R"({"rid":1,"id":"bar"})");
    // rids: 1 bar, 2 file, 3 new-chat, 4 separator, 5 quit, 6 view, 7 dark, 8 odd
    const Case cases[] = {
        {"kind missing", "plugin:menu|new", "{}",
         "invalid args `kind` for command `new`: command new missing required key kind"},
        {"kind unknown", "plugin:menu|new", R"({"kind":"button"})",
         "invalid args `kind` for command `new`: unknown variant `button`, expected one of `menu`, "
         "`submenu`, "
         "`item`, `check`, `predefined`"},
        {"bytes", "plugin:menu|new", "",
         "invalid args `kind` for command `new`: command new expected a value for key kind but the IPC call "
         "used a bytes payload"},
        {"text not a string", "plugin:menu|new", R"({"kind":"item","options":{"text":5}})",
         "invalid args `options` for command `new`: text: invalid type: integer `5`, expected a string"},
        {"nested enabled", "plugin:menu|new",
         R"({"kind":"menu","options":{"items":[{"kind":"item"},{"kind":"check","enabled":"yes"}]}})",
         "invalid args `options` for command `new`: items[1].enabled: invalid type: string \"yes\", expected "
         "a "
         "boolean"},
        {"nested kind missing", "plugin:menu|new", R"({"kind":"menu","options":{"items":[{"id":"x"}]}})",
         "invalid args `options` for command `new`: items[0].kind: missing"},
        {"predefined unknown", "plugin:menu|new",
         R"({"kind":"predefined","options":{"predefined":"services"}})",
         "invalid args `options` for command `new`: predefined: unknown variant `services`, expected one of "
         "`separator`, `undo`, `redo`, `cut`, `copy`, `paste`, `select_all`, `minimize`, `maximize`, "
         "`fullscreen`, `close_window`, `quit`"},
        {"predefined none", "plugin:menu|new", R"({"kind":"predefined"})",
         "invalid args `options` for command `new`: predefined: a predefined item names which one it is"},
        {"bad shortcut", "plugin:menu|new", R"({"kind":"item","options":{"accelerator":"Ctrl+Banana"}})",
         "\"Ctrl+Banana\" is not a keyboard shortcut this app can read; write one like \"CmdOrCtrl+Shift+N\" "
         "or \"F11\"."},
        {"menu in a menu", "plugin:menu|new", R"({"kind":"menu","options":{"items":[{"kind":"menu"}]}})",
         "A menu can't go inside another menu; use a submenu."},
        {"items in an item", "plugin:menu|new", R"({"kind":"item","options":{"items":[{"kind":"item"}]}})",
         "An item holds no items; use a submenu."},
        {"rid missing", "plugin:menu|items", "{}",
         "invalid args `rid` for command `items`: command items missing required key rid"},
        {"rid negative", "plugin:menu|text", R"({"rid":-1})",
         "invalid args `rid` for command `text`: invalid value: integer `-1`, expected u32"},
        {"rid unknown", "plugin:menu|text", R"({"rid":99})",
         "There is no menu object 99: it was freed, or the page that made it is gone."},
        {"items of an item", "plugin:menu|items", R"({"rid":3})",
         "Menu object 3 is an item and holds no items."},
        {"text of a menu", "plugin:menu|text", R"({"rid":1})", "Menu object 1 is a menu, which has no text."},
        {"set_text number", "plugin:menu|set_text", R"({"rid":3,"text":1})",
         "invalid args `text` for command `set_text`: invalid type: integer `1`, expected a string"},
        {"set_enabled text", "plugin:menu|set_enabled", R"({"rid":3,"enabled":"no"})",
         "invalid args `enabled` for command `set_enabled`: invalid type: string \"no\", expected a boolean"},
        {"checked of an item", "plugin:menu|is_checked", R"({"rid":3})",
         "Menu object 3 is not a check item."},
        {"set_checked missing", "plugin:menu|set_checked", R"({"rid":7})",
         "invalid args `checked` for command `set_checked`: command set_checked missing required key "
         "checked"},
        {"shortcut of a submenu", "plugin:menu|set_accelerator", R"({"rid":2,"accelerator":"Ctrl+F"})",
         "A submenu has no keyboard shortcut; give it to its items."},
        {"shortcut unreadable", "plugin:menu|set_accelerator", R"({"rid":3,"accelerator":"Hyper+N"})",
         "\"Hyper+N\" is not a keyboard shortcut this app can read; write one like \"CmdOrCtrl+Shift+N\" or "
         "\"F11\"."},
        {"append to an item", "plugin:menu|append", R"({"rid":3,"items":[]})",
         "Menu object 3 is an item and holds no items."},
        {"append not a list", "plugin:menu|append", R"({"rid":1,"items":3})",
         "invalid args `items` for command `append`: invalid type: integer `3`, expected a sequence"},
        {"append placed item", "plugin:menu|append", R"({"rid":6,"items":[3]})",
         "Menu object 3 is already in a menu; remove it from there first."},
        {"append a menu", "plugin:menu|append", R"({"rid":6,"items":[1]})",
         "A menu can't go inside another menu; use a submenu."},
        {"insert past the end", "plugin:menu|insert", R"({"rid":2,"items":[],"position":4})",
         "Position 4 is past the end of menu 2, which holds 3 items."},
        {"remove foreign", "plugin:menu|remove", R"({"rid":6,"item":3})", "Menu object 3 is not in menu 6."},
        {"get without id", "plugin:menu|get", R"({"rid":1})",
         "invalid args `id` for command `get`: command get missing required key id"},
        {"bar of a submenu", "plugin:menu|set_as_app_menu", R"({"rid":2})",
         "Menu object 2 is a submenu; only a menu can be shown this way."},
        {"window menu elsewhere", "plugin:menu|set_as_window_menu", R"({"rid":1,"window":"other"})",
         "There is no window labelled other."},
        {"popup point", "plugin:menu|popup", R"({"rid":1,"at":{"x":"1","y":2}})",
         "invalid args `at` for command `popup`: expected an object with the numbers x and y"},
        {"close unknown", "plugin:resources|close", R"({"rid":1234})",
         "There is no menu object 1234: it was freed, or the page that made it is gone."},
        {"theme unknown", "plugin:window|set_theme", R"({"theme":"blue"})",
         "invalid args `theme` for command `set_theme`: unknown variant `blue`, expected `light` or `dark`"},
    };
    // All cases run against the same tree, which works only because a refused call changes
    // nothing. A case that succeeded could alter the answers of those after it.
    for (const auto& c : cases) {
        // The case is picked out by its name, so renaming it would send its empty payload as JSON
        // text and test something else.
        auto payload = c.name == "bytes" ? framework::Payload::bytes({1, 2})
                                         : framework::Payload::json_text(std::string(c.payload));
        EXPECT_EQ(testing::describe(t.call(c.command, std::move(payload))),
                  fmt::format("rejected: {}", c.error))
            << c.name;
    }
    // Nothing that was refused made an object.
    EXPECT_EQ(t.host().menu_table().resources(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(MenuCommands, ATreeIsOneCallAndReadsBack) {
    TestApp t(bare());
    ASSERT_EQ(t.invoke("plugin:menu|new", kBar), R"({"rid":1,"id":"bar"})");
    // The whole tree reaches the menu host as one create with all eight rids, not as one call for
    // each item.
    EXPECT_EQ(t.host().menus().log(), std::vector<std::string>{"create 1,2,3,4,5,6,7,8"});
    // Only direct children are listed. View is 6 because File's three items took 3 to 5.
    EXPECT_EQ(t.invoke("plugin:menu|items", R"({"rid":1})"),
              R"([{"rid":2,"id":"file","kind":"submenu"},{"rid":6,"id":"view","kind":"submenu"}])");
    // Looking up by id goes down into submenus: dark lies in View, not directly in the bar. An id
    // that isn't found is null, not an error.
    EXPECT_EQ(t.invoke("plugin:menu|get", R"({"rid":1,"id":"dark"})"),
              R"({"rid":7,"id":"dark","kind":"check"})");
    EXPECT_EQ(t.invoke("plugin:menu|get", R"({"rid":1,"id":"nothing"})"), "null");
    // An item without an id has one of its own; a predefined item its label.
    EXPECT_EQ(t.invoke("plugin:menu|items", R"({"rid":2})"),
              R"([{"rid":3,"id":"new-chat","kind":"item"},{"rid":4,"id":"__item_4","kind":"predefined"},)"
              R"({"rid":5,"id":"quit","kind":"predefined"}])");
    // The page gave quit no text, so this is the label it has by itself, with its underscore
    // mnemonic.
    EXPECT_EQ(t.invoke("plugin:menu|text", R"({"rid":5})"), R"("_Quit")");
    // Each setter is read back, and each one also shows up as an update of that rid in the log
    // checked at the end.
    EXPECT_EQ(t.invoke("plugin:menu|set_text", R"({"rid":3,"text":"New _conversation"})"), "null");
    EXPECT_EQ(t.invoke("plugin:menu|text", R"({"rid":3})"), R"("New _conversation")");
    EXPECT_EQ(t.invoke("plugin:menu|set_enabled", R"({"rid":3,"enabled":false})"), "null");
    EXPECT_EQ(t.invoke("plugin:menu|is_enabled", R"({"rid":3})"), "false");
    EXPECT_EQ(t.invoke("plugin:menu|set_checked", R"({"rid":7,"checked":true})"), "null");
    EXPECT_EQ(t.invoke("plugin:menu|is_checked", R"({"rid":7})"), "true");

    // Moving an item: out of File, into View at the front.
    EXPECT_EQ(t.invoke("plugin:menu|remove_at", R"({"rid":2,"position":0})"),
              R"({"rid":3,"id":"new-chat","kind":"item"})");
    // Removing at a position past the end answers null, where inserting past the end is refused.
    // It also leaves no entry in the log.
    EXPECT_EQ(t.invoke("plugin:menu|remove_at", R"({"rid":2,"position":7})"), "null");
    // Removing only detached the item; the object kept its rid and can be placed again. Prepending
    // it while it was still in File would have been refused.
    EXPECT_EQ(t.invoke("plugin:menu|prepend", R"({"rid":6,"items":[3]})"), "null");
    // An item can be made on its own and placed later. It gets 9 because the tree used 1 to 8.
    ASSERT_EQ(t.invoke("plugin:menu|new", R"({"kind":"item","options":{"id":"later"}})"),
              R"({"rid":9,"id":"later"})");
    // Position 1 puts it behind new-chat, which was just moved to the front, and pushes dark and
    // the oddly named item back: 3, 9, 7, 8.
    EXPECT_EQ(t.invoke("plugin:menu|insert", R"({"rid":6,"items":[9],"position":1})"), "null");
    EXPECT_EQ(
        t.invoke("plugin:menu|items", R"({"rid":6})"),
        R"([{"rid":3,"id":"new-chat","kind":"item"},{"rid":9,"id":"later","kind":"item"},)"
        R"({"rid":7,"id":"dark","kind":"check"},{"rid":8,"id":"two words \"quoted\" über","kind":"item"}])");
    EXPECT_EQ(t.invoke("plugin:menu|remove", R"({"rid":6,"item":9})"), "null");
    // File lost new-chat and holds only the separator and quit, so the appended item lands at
    // position 2, as the last log entry shows.
    EXPECT_EQ(t.invoke("plugin:menu|append", R"({"rid":2,"items":[9]})"), "null");
    // The macOS places answer and do nothing.
    EXPECT_EQ(t.invoke("plugin:menu|set_as_help_menu_for_nsapp", R"({"rid":1})"), "null");
    EXPECT_EQ(t.invoke("plugin:menu|set_as_windows_menu_for_nsapp", R"({"rid":1})"), "null");

    // The log holds changes only: the reads, the lookup that found nothing, the removal past the
    // end and the two macOS calls leave no trace. The two updates of 3 are its text and its
    // enabled state, and the update of 7 is the check mark.
    auto log = t.host().menus().log();
    EXPECT_EQ(log, (std::vector<std::string>{"create 1,2,3,4,5,6,7,8", "update 3", "update 3", "update 7",
                                             "detach 2 3", "attach 6 3 at 0", "create 9", "attach 6 9 at 1",
                                             "detach 6 9", "attach 2 9 at 2"}));
}

TEST(MenuCommands, ClicksReachThePageAsAppMenuInOrder) {
    TestApp t(bare());
    ASSERT_EQ(t.invoke("plugin:menu|new", kBar), R"({"rid":1,"id":"bar"})");
    ASSERT_EQ(t.invoke("plugin:menu|set_as_app_menu", R"({"rid":1})"), "null");
    // A menu without an id is named after its rid, here 9, and its one item becomes 10.
    ASSERT_EQ(t.invoke("plugin:menu|new", R"({"kind":"menu","options":{"items":[
        {"kind":"item","id":"msg-copy","text":"_Copy"}]}})"),
              R"({"rid":9,"id":"__item_9"})");
    // The point may have fractions and is passed on as it is; the log below shows 12.5,40.
    ASSERT_EQ(t.invoke("plugin:menu|popup", R"({"rid":9,"at":{"x":12.5,"y":40}})"), "null");

    auto& menus = t.host().menus();
    ASSERT_TRUE(menus.click("new-chat"));
    ASSERT_TRUE(menus.click("two words \"quoted\" über"));
    ASSERT_TRUE(menus.click("new-chat"));  // two quick clicks are two events
    ASSERT_TRUE(menus.click("msg-copy"));  // a context menu's item, like a bar item
    ASSERT_TRUE(menus.click("dark"));      // toggles before the event
    ASSERT_TRUE(menus.click("quit"));      // does its action and is announced too
    EXPECT_FALSE(menus.click("file"));     // a submenu is no item
    // Six clicks were accepted, so six events are awaited; the refused click on the submenu must
    // not be counted. Each event carries the item's id as JSON, so the quotes inside the odd id
    // arrive escaped.
    EXPECT_EQ(t.wait_events(6), (std::vector<CapturedEvent>{{"app-menu", R"("new-chat")"},
                                                            {"app-menu", R"("two words \"quoted\" über")"},
                                                            {"app-menu", R"("new-chat")"},
                                                            {"app-menu", R"("msg-copy")"},
                                                            {"app-menu", R"("dark")"},
                                                            {"app-menu", R"("quit")"}}));
    // dark was created unchecked, so a single click leaves it checked without any call from the
    // page.
    EXPECT_EQ(t.invoke("plugin:menu|is_checked", R"({"rid":7})"), "true");
    auto log = menus.log();
    // Plain clicks and the toggle are not logged by the host. Quit is the only click here that
    // leaves an action in the log.
    EXPECT_EQ(log, (std::vector<std::string>{"create 1,2,3,4,5,6,7,8", "bar 1", "create 9,10",
                                             "popup 9 at 12.5,40", "action quit"}));
    // Menu 1 is serving as the bar, so it can't also be opened as a context menu.
    EXPECT_EQ(testing::describe(t.call("plugin:menu|popup", framework::Payload::json_text(R"({"rid":1})"))),
              "rejected: Menu 1 is the menu bar; a context menu needs a menu of its own.");
}

// A key press is answered only by an enabled item of the menu set as the bar. The test goes
// through the stages in which a key must stay with the page: no bar yet, a context menu's key, and
// a disabled item.
TEST(MenuCommands, OnlyTheBarsShortcutsAreTheWindows) {
    TestApp t(bare());
    ASSERT_EQ(t.invoke("plugin:menu|new", kBar), R"({"rid":1,"id":"bar"})");
    // Delete has no modifier and Ctrl+R has one, so the pair shows that it is the context menu,
    // not the kind of key, that keeps both from the window.
    ASSERT_EQ(t.invoke("plugin:menu|new", R"({"kind":"menu","options":{"items":[
        {"kind":"item","id":"conv-delete","text":"_Delete","accelerator":"Delete"},
        {"kind":"item","id":"conv-rename","text":"_Rename","accelerator":"Ctrl+R"}]}})"),
              R"({"rid":9,"id":"__item_9"})");
    auto& menus = t.host().menus();
    // Dereferences without a check, so the texts passed to it must be ones the parser accepts.
    auto key = [](std::string_view text) { return *framework::parse_accelerator(text); };
    // No bar yet: no key is the window's.
    EXPECT_FALSE(menus.press(key("Ctrl+N")));
    // Setting the menu for the window "main" is enough to make its shortcuts work, just like
    // setting it for the app.
    ASSERT_EQ(t.invoke("plugin:menu|set_as_window_menu", R"({"rid":1,"window":"main"})"), "null");
    // The item was made with "CmdOrCtrl+N"; the letter's case and the way Ctrl is spelled make no
    // difference to the match.
    EXPECT_TRUE(menus.press(key("CmdOrCtrl+n")));
    EXPECT_TRUE(menus.press(key("Control+Q")));  // quit's own shortcut
    // The context menu is closed: its shortcuts are labels only, and Delete stays the text field's.
    ASSERT_EQ(t.invoke("plugin:menu|popup", R"({"rid":9})"), "null");
    EXPECT_FALSE(menus.press(key("Delete")));
    EXPECT_FALSE(menus.press(key("Ctrl+R")));
    // A disabled item takes no key.
    ASSERT_EQ(t.invoke("plugin:menu|set_enabled", R"({"rid":3,"enabled":false})"), "null");
    // The same key was taken a moment ago, so only the disabling can be the reason it is passed
    // over now.
    EXPECT_FALSE(menus.press(key("Ctrl+N")));
    // A shortcut reaches the page as the same event as a click. Just the two accepted presses are
    // expected.
    EXPECT_EQ(t.wait_events(2),
              (std::vector<CapturedEvent>{{"app-menu", R"("new-chat")"}, {"app-menu", R"("quit")"}}));
}

TEST(MenuCommands, ClosedAndReplacedPagesFreeTheirObjects) {
    TestApp t(bare());
    ASSERT_EQ(t.invoke("plugin:menu|new", kBar), R"({"rid":1,"id":"bar"})");
    ASSERT_EQ(t.invoke("plugin:menu|set_as_app_menu", R"({"rid":1})"), "null");
    // Holds a reference, so the checks below see the table as it is after each command, not a copy
    // taken now.
    auto& table = t.host().menu_table();
    // Closing the View submenu frees it with its items and takes it out of the bar.
    EXPECT_EQ(t.invoke("plugin:resources|close", R"({"rid":6})"), "null");
    // View was 6 and its items were 7 and 8; all three are gone though only 6 was named.
    EXPECT_EQ(table.resources(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(t.invoke("plugin:menu|items", R"({"rid":1})"), R"([{"rid":2,"id":"file","kind":"submenu"}])");
    // Closing the bar's menu removes the bar.
    EXPECT_EQ(t.invoke("plugin:resources|close", R"({"rid":1})"), "null");
    // 0 stands for no bar, which works because rids start at 1.
    EXPECT_EQ(table.bar(), 0u);
    EXPECT_TRUE(table.resources().empty());
    // The order matters here: an object is detached, or the bar taken down, before anything is
    // destroyed. Each destroy lists the parent first and then its items from last to first, so
    // View goes as 6,8,7 and the rest as 1,2,5,4,3.
    auto log = t.host().menus().log();
    EXPECT_EQ(log, (std::vector<std::string>{"create 1,2,3,4,5,6,7,8", "bar 1", "detach 1 6", "destroy 6,8,7",
                                             "bar 0", "destroy 1,2,5,4,3"}));

    // A reload frees everything the page made; rids are never given again.
    ASSERT_EQ(t.invoke("plugin:menu|new", kBar), R"({"rid":9,"id":"bar"})");
    ASSERT_EQ(t.invoke("plugin:menu|set_as_app_menu", R"({"rid":9})"), "null");
    const auto before = table.generation();
    // Does what a reload does, without a page: everything is freed and the bar removed, though
    // nothing was closed by hand. The generation goes up, so the state before and after can be
    // told apart.
    table.page_replaced();
    EXPECT_GT(table.generation(), before);
    EXPECT_TRUE(table.resources().empty());
    EXPECT_EQ(table.bar(), 0u);
    // The item existed a moment ago, so this shows that the host's side was cleared along with the
    // table.
    EXPECT_FALSE(t.host().menus().click("new-chat"));
    // In the second tree 9 is the bar, 10 is File and 11 was new-chat, so this is a rid that was
    // once valid, not one never given.
    EXPECT_EQ(t.invoke_error("plugin:menu|text", R"({"rid":11})"),
              "There is no menu object 11: it was freed, or the page that made it is gone.");
}

TEST(MenuCommands, ThemeIsChosenOrFollowsTheDesktop) {
    TestApp t(bare());
    auto& menus = t.host().menus();
    // Starts from a dark desktop so that following it and choosing light give different answers.
    menus.set_desktop_theme(framework::Theme::Dark);
    EXPECT_EQ(t.invoke("plugin:window|theme"), R"("dark")");
    // A chosen theme wins over the desktop's, as the next read shows.
    EXPECT_EQ(t.invoke("plugin:window|set_theme", R"({"theme":"light"})"), "null");
    EXPECT_EQ(t.invoke("plugin:window|theme"), R"("light")");
    // Null drops the choice, and the desktop's dark shows through again.
    EXPECT_EQ(t.invoke("plugin:window|set_theme", R"({"theme":null})"), "null");
    EXPECT_EQ(t.invoke("plugin:window|theme"), R"("dark")");
    // Leaving the key out means the same as null, which is why the log ends with "theme system"
    // twice. An unknown name, in contrast, is refused.
    EXPECT_EQ(t.invoke("plugin:window|set_theme", "{}"), "null");
    EXPECT_EQ(menus.log(), (std::vector<std::string>{"theme light", "theme system", "theme system"}));
}

// The last column is not simply whether there is a modifier: F11 alone is window-wide, while
// Shift+A, Ctrl+Enter and Ctrl+Up are not, nor is Delete by itself.
TEST(Accelerators, ParseIntoAKeyAndModifiers) {
    struct Row {
        std::string_view text;
        std::string_view key;
        bool ctrl, shift, alt, window_wide;
    };
    // Keys come out under one spelling whatever was written: letters in lower case, "," as comma
    // and Enter as Return. In "Ctrl++" the first plus separates and the second is the key. Both
    // CmdOrCtrl and CommandOrControl set ctrl.
    const Row rows[] = {
        {"CmdOrCtrl+Shift+N", "n", true, true, false, true},
        {"Alt+F4", "F4", false, false, true, true},
        {"F11", "F11", false, false, false, true},
        {"Ctrl+,", "comma", true, false, false, true},
        {"Ctrl++", "plus", true, false, false, true},
        {"Delete", "Delete", false, false, false, false},
        {"Shift+A", "a", false, true, false, false},
        {"Ctrl+Enter", "Return", true, false, false, false},
        {"CommandOrControl+Up", "Up", true, false, false, false},
    };
    for (const auto& r : rows) {
        auto a = framework::parse_accelerator(r.text);
        // Must stop the test on failure, because the checks below read the parsed value.
        ASSERT_TRUE(a) << r.text << ": " << a.error().message;
        EXPECT_EQ(a->key, r.key) << r.text;
        EXPECT_EQ(a->ctrl, r.ctrl) << r.text;
        EXPECT_EQ(a->shift, r.shift) << r.text;
        EXPECT_EQ(a->alt, r.alt) << r.text;
        EXPECT_EQ(a->window_wide(), r.window_wide) << r.text;
    }
    // In order: nothing at all, a modifier with no key after it, a function key that is not known,
    // modifiers only, two keys, and an unknown modifier.
    for (std::string_view bad : {"", "Ctrl+", "Ctrl+F25", "Shift+Ctrl", "Ctrl+Shift+N+M", "Hyper+X"})
        EXPECT_FALSE(framework::parse_accelerator(bad)) << bad;
}

}  // namespace
}  // namespace velmoran::lib_test
