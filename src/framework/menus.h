// menus.h: the menus the page builds: the window's menu bar and its context menus, through the
// "plugin:menu|…" commands, and the window's light or dark theme ("plugin:window|theme", "set_theme").
//
// The table of menu objects lives here, on the IPC thread's side: the gate, the arguments and every
// answer that only reads are served there. What must change on screen is handed to a MenuHost, which
// the GTK window runs on its main thread (a recording one on the headless host); the call is answered
// once the host has done it. Item activations come back through MenuTable::activated and reach the
// app's menu listener with the item's id.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmoran::framework {

class App;

enum class MenuKind { Menu, Submenu, Item, Check, Predefined };

// The predefined items this platform has.
enum class Predefined {
    Separator,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Minimize,
    Maximize,
    Fullscreen,
    CloseWindow,
    Quit
};

// A key with its modifiers, as "CmdOrCtrl+Shift+N" names it. `key` is the key's X keysym name
// ("n", "F11", "comma", "Delete"), which GDK reads with gdk_keyval_from_name.
struct Accelerator {
    std::string key;
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    // Whether the window may take this key for a menu bar item before the page sees it: only with Ctrl,
    // Alt or Super, or a function key. A bare Delete or letter belongs to the page's text fields, and
    // keys the page acts on itself (Enter, Escape, Tab, arrows) are never taken.
    bool window_wide() const;
    bool operator==(const Accelerator&) const = default;
};

// Reads "CmdOrCtrl+Shift+N", "Alt+F4", "F11", "Ctrl+," and the like (CmdOrCtrl and Cmd are Control
// here); the error is a sentence naming the text.
Result<Accelerator> parse_accelerator(std::string_view text);

// One menu object as the host shows it.
struct MenuNode {
    std::uint32_t rid = 0;
    MenuKind kind = MenuKind::Item;
    std::string id;  // the page's own id, passed back unchanged
    // With an underscore before the letter that is its mnemonic.
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<Accelerator> accelerator;
    Predefined predefined = Predefined::Separator;
    std::vector<std::uint32_t> children;
    std::uint32_t parent = 0;  // 0: in no menu
};

// A tree of nodes, parents before their children.
using MenuTree = std::vector<MenuNode>;

enum class Theme { Light, Dark };

// The screen side of the menus. Every method is called on the IPC thread, returns at once, and calls
// `done` once the change has been made (on any thread). A host must skip work for objects that were
// freed meanwhile, since the page that made them may be gone.
class MenuHost {
public:
    using Done = std::function<void()>;
    virtual ~MenuHost() = default;

    // Makes the objects of a new tree; none of them is in a menu yet.
    virtual void create(MenuTree tree, Done done) = 0;
    // Puts `child` at `position` of `parent`'s items.
    virtual void attach(std::uint32_t parent, std::uint32_t child, std::size_t position, Done done) = 0;
    virtual void detach(std::uint32_t parent, std::uint32_t child, Done done) = 0;
    // Shows the node's text, enabled and checked state and accelerator anew.
    virtual void update(MenuNode node, Done done) = 0;
    // Makes the menu the window's menu bar, or removes the bar (0).
    virtual void set_bar(std::uint32_t menu, Done done) = 0;
    // Opens the menu at a point of the page in CSS pixels, or at the pointer.
    struct Point {
        double x = 0;
        double y = 0;
    };
    virtual void popup(std::uint32_t menu, std::optional<Point> at, Done done) = 0;
    // Destroys the objects (their children are listed too).
    virtual void destroy(std::vector<std::uint32_t> rids, Done done) = 0;

    // The theme: none follows the desktop. Replies come when it is applied.
    virtual void set_theme(std::optional<Theme> theme, Done done) = 0;
    // The theme as applied; `answer` may run on any thread.
    virtual void theme(std::function<void(Theme)> answer) = 0;
};

class MenuTable;
std::shared_ptr<MenuTable> install_menus(App& app, std::shared_ptr<MenuHost> host);

// The menu objects of the page now shown, by resource id. Thread-safe.
class MenuTable {
public:
    explicit MenuTable(std::shared_ptr<MenuHost> host);

    MenuHost& host() { return *host_; }

    // An item was activated on screen (for a check item, after it toggled to `checked`): its state is
    // kept and the app's menu listener hears its id. Gives false for an object that is gone.
    bool activated(std::uint32_t rid, std::optional<bool> checked = std::nullopt);
    // The page was replaced (reloaded or navigated): every object of it is freed and the bar removed.
    void page_replaced();

    // Counts the pages; work a host was handed for an earlier page is skipped.
    std::uint64_t generation() const;
    // The objects in the table, ascending.
    std::vector<std::uint32_t> resources() const;
    // The menu that is the bar, or 0.
    std::uint32_t bar() const;
    // The nodes of the bar's tree whose accelerators the window takes, with them.
    std::vector<std::pair<std::uint32_t, Accelerator>> window_accelerators() const;
    std::optional<MenuNode> node(std::uint32_t rid) const;

    // Serving the commands (menus.cpp).
    struct Impl;

private:
    friend struct Impl;
    friend std::shared_ptr<MenuTable> install_menus(App& app, std::shared_ptr<MenuHost> host);
    std::shared_ptr<MenuHost> host_;
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 1;
    // Never reused, so work handed to the host for a freed object can't reach a new one.
    std::uint32_t next_rid_ = 1;
    std::uint32_t bar_ = 0;
    std::map<std::uint32_t, MenuNode> nodes_;
    std::function<void(std::string_view)> on_click_;
};

// Registers the "plugin:menu|…", "plugin:resources|close" and "plugin:window|theme"/"set_theme" commands
// on the app's plugin router, with the host that shows them. Clicks reach the app's menu listener.
std::shared_ptr<MenuTable> install_menus(App& app, std::shared_ptr<MenuHost> host);

// The host of the headless app and of tests: keeps every change as a line ("create 1,2,3",
// "attach 1 2 at 0", "bar 1", "popup 4 at 10,20", "update 3", "destroy 3", "theme dark", "action copy"),
// the state of each object as made, and lets a test click items and press keys.
class RecordingMenuHost final : public MenuHost {
public:
    void create(MenuTree tree, Done done) override;
    void attach(std::uint32_t parent, std::uint32_t child, std::size_t position, Done done) override;
    void detach(std::uint32_t parent, std::uint32_t child, Done done) override;
    void update(MenuNode node, Done done) override;
    void set_bar(std::uint32_t menu, Done done) override;
    void popup(std::uint32_t menu, std::optional<Point> at, Done done) override;
    void destroy(std::vector<std::uint32_t> rids, Done done) override;
    void set_theme(std::optional<Theme> theme, Done done) override;
    void theme(std::function<void(Theme)> answer) override;

    // Set by install_menus.
    void attach_table(std::weak_ptr<MenuTable> table);
    // Clicks the item with the page's id `id` (the first in the table): a check item toggles first, a
    // predefined item records its action. False when no such item exists.
    bool click(std::string_view id);
    // Presses a key: the bar item whose accelerator the window took is clicked. False when none has it.
    bool press(const Accelerator& key);
    // What the desktop prefers while the page follows it.
    void set_desktop_theme(Theme theme);

    std::vector<std::string> log() const;

private:
    void record(std::string line);
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
    std::weak_ptr<MenuTable> table_;
    std::optional<Theme> chosen_;
    Theme desktop_ = Theme::Light;
};

}  // namespace velmoran::framework
