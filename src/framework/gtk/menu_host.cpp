/*
 * Builds the page's menus as GTK widgets, shows them as the window's menu bar or as popups, and
 * applies the light or dark theme. Menu operations go through post(), which queues a closure for
 * the main thread, runs it on State if the page that asked is still current, and then lets
 * rebind() bring the window's shortcuts into line. State maps each menu id to its widgets and
 * keeps references to them until free_native() lets them go. Clicks travel the other way, from a
 * widget's "activate" signal through State::activated to the MenuTable. The theme comes from the
 * page's choice, else the desktop portal's colour scheme, else the GTK theme's name, and lives on
 * when the page and its menus are replaced.
 */
#include "framework/gtk/menu_host.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "framework/gtk/main_thread.h"
#include "framework/gtk/window_parts.h"

namespace velmoran::framework::gtk {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
// The portal's color-scheme values: 0 no preference, 1 prefer dark, 2 prefer light.
constexpr guint32 kPreferDark = 1;

GdkModifierType modifiers_of(const Accelerator& a) {
    int m = 0;
    if (a.ctrl) m |= GDK_CONTROL_MASK;
    if (a.shift) m |= GDK_SHIFT_MASK;
    if (a.alt) m |= GDK_MOD1_MASK;
    if (a.super) m |= GDK_SUPER_MASK;
    return static_cast<GdkModifierType>(m);
}

// Takes GDK key names, which are case-sensitive ("s", "F5"); GDK answers an unknown name with its
// void symbol.
guint key_of(const Accelerator& a) {
    return gdk_keyval_from_name(a.key.c_str());
}

// A report for the window tests, written aside and renamed so that a reader never sees half of it.
void write_report(const std::string& report, const std::string& text) {
    std::string partial = report + ".part";
    // If the side file can't be opened, an earlier report stays as it was.
    if (FILE* f = std::fopen(partial.c_str(), "w")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
        std::rename(partial.c_str(), report.c_str());
    }
}

// Both spellings have five characters, and apply_theme() relies on that length when it cuts the
// ending off.
bool ends_dark(std::string_view name) {
    return name.ends_with("-dark") || name.ends_with("-Dark");
}

}  // namespace

// The widgets and the theme behind the host, touched on the main thread, where GTK has to be used.
// It is kept apart from the host so that signal handlers and bus callbacks can work on it
// directly.
struct GtkMenuHost::State {
    // One menu node and its widgets. The item and shell pointers each stand for a reference held
    // here, so a widget stays valid while it is in no container.
    struct Native {
        MenuNode node;
        GtkWidget* item = nullptr;   // the menu item (not for a menu)
        GtkWidget* shell = nullptr;  // a submenu's GtkMenu, a menu's GtkMenuBar or GtkMenu
        // The children in the order they are shown, kept up by put() and take_out(). shell_as()
        // fills a new shell from this list, not from node.children, which holds the tree as it was
        // first given.
        std::vector<std::uint32_t> children;
        // Stays 0 for submenus and separators, which don't report clicks; activate_for_test()
        // passes over those.
        gulong activate_handler = 0;
    };
    std::weak_ptr<MenuTable> table;
    // Pointers returned by find() stay good while other entries come and go, because a std::map
    // doesn't move its elements. They end with their own entry.
    std::map<std::uint32_t, Native> natives;
    // The rid of the menu shown as the bar; 0 means there is none.
    std::uint32_t bar = 0;
    // The accelerators the window has taken for bar items, by item.
    std::map<std::uint32_t, Accelerator> bound;
    // Wall-clock microseconds of the bar last mapped and of the last activation by the tests' hook.
    gint64 bar_mapped_at = 0;
    gint64 activated_at = 0;

    // The theme: what the page chose (none: the desktop's), the theme name GTK started with, and what
    // the settings portal says.
    std::optional<Theme> chosen;
    std::string original_name;
    bool watching = false;
    // Empty until the portal has answered with a value that dark_in() can read.
    std::optional<bool> portal_dark;
    GDBusConnection* bus = nullptr;
    guint portal_signal = 0;

    // The signal subscription carries a pointer to this State, so it has to end before the State
    // does.
    ~State() {
        if (bus && portal_signal) g_dbus_connection_signal_unsubscribe(bus, portal_signal);
        if (bus) g_object_unref(bus);
    }

    Native* find(std::uint32_t rid) {
        auto it = natives.find(rid);
        return it == natives.end() ? nullptr : &it->second;
    }

    // The handler for clicks and shortcuts alike. The widget carries only its rid, which is looked
    // up again here, so an item that is no longer listed is ignored. `checked` is set for check
    // items only, and the new state is also stored in the node so that a later show_state()
    // doesn't put the old one back.
    static void activated(GtkMenuItem* item, gpointer self_ptr) {
        auto* self = static_cast<State*>(self_ptr);
        auto rid = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "velmoran-rid"));
        Native* n = self->find(rid);
        if (!n) return;
        std::optional<bool> checked;
        if (n->node.kind == MenuKind::Check) {
            checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != FALSE;
            n->node.checked = *checked;
        }
        if (n->node.kind == MenuKind::Predefined) run_predefined(n->node.predefined);
        if (auto table = self->table.lock()) table->activated(rid, checked);
    }

    // Editing commands go to the main view and window commands to the main window; either does
    // nothing while its target is absent. Maximize and Fullscreen are toggles, decided by the
    // window's present state.
    static void run_predefined(Predefined p) {
        WebKitWebView* view = main_view();
        GtkWindow* window = main_window();
        auto edit = [view](const char* command) {
            if (view) webkit_web_view_execute_editing_command(view, command);
        };
        switch (p) {
            case Predefined::Separator:
                break;
            case Predefined::Undo:
                edit(WEBKIT_EDITING_COMMAND_UNDO);
                break;
            case Predefined::Redo:
                edit(WEBKIT_EDITING_COMMAND_REDO);
                break;
            case Predefined::Cut:
                edit(WEBKIT_EDITING_COMMAND_CUT);
                break;
            case Predefined::Copy:
                edit(WEBKIT_EDITING_COMMAND_COPY);
                break;
            case Predefined::Paste:
                edit(WEBKIT_EDITING_COMMAND_PASTE);
                break;
            case Predefined::SelectAll:
                edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
                break;
            case Predefined::Minimize:
                if (window) gtk_window_iconify(window);
                break;
            case Predefined::Maximize:
                if (window) {
                    if (gtk_window_is_maximized(window))
                        gtk_window_unmaximize(window);
                    else
                        gtk_window_maximize(window);
                }
                break;
            case Predefined::Fullscreen:
                if (window) {
                    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
                    // A window that isn't realized has no GdkWindow; it counts as not fullscreen
                    // and is asked to become so.
                    if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
                        gtk_window_unfullscreen(window);
                    else
                        gtk_window_fullscreen(window);
                }
                break;
            case Predefined::CloseWindow:
                // As the close button: the window goes, and with it the app, through its exit steps.
                if (window) gtk_window_close(window);
                break;
            case Predefined::Quit:
                quit();
                break;
        }
    }

    // A check item's state set from the page is no click: its handler is held back meanwhile, since
    // GTK activates a check item whose state changes.
    void set_checked(Native& n, bool checked) {
        auto* check = GTK_CHECK_MENU_ITEM(n.item);
        // Blocking needs a real handler id, so the 0 of an unconnected item is skipped here and
        // below.
        if (n.activate_handler) g_signal_handler_block(n.item, n.activate_handler);
        gtk_check_menu_item_set_active(check, checked ? TRUE : FALSE);
        if (n.activate_handler) g_signal_handler_unblock(n.item, n.activate_handler);
    }

    // Copies text, enabled state, check mark and shortcut from the node to its widget, both when
    // the item is made and after update(). Menus have no item and separators have no label, so
    // both are left alone.
    void show_state(Native& n) {
        if (!n.item || (n.node.kind == MenuKind::Predefined && n.node.predefined == Predefined::Separator))
            return;
        // An underscore in the text marks the mnemonic: "_File" is shown as File and opens with
        // Alt+F.
        gtk_menu_item_set_use_underline(GTK_MENU_ITEM(n.item), TRUE);
        gtk_menu_item_set_label(GTK_MENU_ITEM(n.item), n.node.text.c_str());
        gtk_widget_set_sensitive(n.item, n.node.enabled ? TRUE : FALSE);
        if (n.node.kind == MenuKind::Check) set_checked(n, n.node.checked);
        // The shortcut is shown on every item that has one; only bar items' are bound (rebind).
        if (auto* label = GTK_IS_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(n.item)))
                              ? GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(n.item)))
                              : nullptr) {
            // Without an accelerator the label is set to key 0, which clears a shortcut that an
            // earlier update had put there.
            if (n.node.accelerator)
                gtk_accel_label_set_accel(label, key_of(*n.node.accelerator),
                                          modifiers_of(*n.node.accelerator));
            else
                gtk_accel_label_set_accel(label, 0, static_cast<GdkModifierType>(0));
        }
    }

    // Creates a node's widgets and files them under its rid, without placing them in a parent:
    // that is left to put(), once the other nodes exist.
    void make(const MenuNode& node) {
        Native n;
        n.node = node;
        n.children.clear();
        switch (node.kind) {
            case MenuKind::Menu:
                break;  // its shell is made when it is shown, as a bar or as a popup
            case MenuKind::Submenu:
                n.item = gtk_menu_item_new_with_mnemonic("");
                n.shell = gtk_menu_new();
                // Takes ownership of the submenu's shell, so that the pointer stays valid even
                // after the item that shows it has been destroyed.
                g_object_ref_sink(n.shell);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(n.item), n.shell);
                break;
            case MenuKind::Item:
                n.item = gtk_menu_item_new_with_mnemonic("");
                break;
            case MenuKind::Check:
                n.item = gtk_check_menu_item_new_with_mnemonic("");
                break;
            case MenuKind::Predefined:
                n.item = node.predefined == Predefined::Separator ? gtk_separator_menu_item_new()
                                                                  : gtk_menu_item_new_with_mnemonic("");
                break;
        }
        if (n.item) {
            // Turns the new widget's floating reference into one held here. Without it, removing
            // the item from a shell in take_out() or shell_as() would free it, and it could not be
            // placed again.
            g_object_ref_sink(n.item);
            g_object_set_data(G_OBJECT(n.item), "velmoran-rid", GUINT_TO_POINTER(node.rid));
            bool clickable = node.kind != MenuKind::Submenu &&
                             !(node.kind == MenuKind::Predefined && node.predefined == Predefined::Separator);
            // After GTK's own handler, so a check item has toggled when the page hears of it.
            if (clickable)
                n.activate_handler = g_signal_connect_after(n.item, "activate", G_CALLBACK(activated), this);
            gtk_widget_show(n.item);
        }
        auto& placed = natives[node.rid] = std::move(n);
        // Comes after the handler is connected and its id stored, because set_checked() needs that
        // id to hold the handler back while an initially checked item is ticked.
        show_state(placed);
    }

    GtkWidget* shell_of(std::uint32_t rid) {
        Native* n = find(rid);
        return n ? n->shell : nullptr;
    }

    // Places a child in its parent's list and, if the parent has a shell, in the widget at the
    // same index. A parent that has never been shown gets the list entry only; shell_as() adds the
    // widget later. An unknown rid, or a child without an item of its own such as a top-level
    // menu, is ignored.
    void put(std::uint32_t parent, std::uint32_t child, std::size_t position) {
        Native* p = find(parent);
        Native* c = find(child);
        if (!p || !c || !c->item) return;
        // A position past the end means the end: with 3 children, 10 becomes 3.
        position = std::min(position, p->children.size());
        p->children.insert(p->children.begin() + static_cast<std::ptrdiff_t>(position), child);
        if (p->shell) gtk_menu_shell_insert(GTK_MENU_SHELL(p->shell), c->item, static_cast<gint>(position));
    }

    // The list entry goes even if the child's widget is already gone. The widget is removed only
    // from the shell that really holds it, as GTK requires, and the reference in its Native keeps
    // it for a later put().
    void take_out(std::uint32_t parent, std::uint32_t child) {
        Native* p = find(parent);
        Native* c = find(child);
        if (!p) return;
        std::erase(p->children, child);
        if (c && c->item && p->shell && gtk_widget_get_parent(c->item) == p->shell)
            gtk_container_remove(GTK_CONTAINER(p->shell), c->item);
    }

    // A menu's shell of the kind it is shown as; its items move over from a shell of the other kind.
    GtkWidget* shell_as(Native& menu, bool bar) {
        // With no shell yet, is_bar is false, but the check below also asks for a shell, so a
        // menu's first popup still gets one made.
        bool is_bar = menu.shell && GTK_IS_MENU_BAR(menu.shell);
        if (menu.shell && is_bar == bar) return menu.shell;
        if (menu.shell) {
            // The items have to leave first, since destroying a container destroys what is in it.
            // A freed child can still be in the list, so its rid is looked up and skipped when
            // nothing is found.
            for (auto rid : menu.children)
                if (Native* c = find(rid); c && c->item && gtk_widget_get_parent(c->item) == menu.shell)
                    gtk_container_remove(GTK_CONTAINER(menu.shell), c->item);
            gtk_widget_destroy(menu.shell);
            g_object_unref(menu.shell);
        }
        menu.shell = bar ? gtk_menu_bar_new() : gtk_menu_new();
        g_object_ref_sink(menu.shell);
        for (auto rid : menu.children)
            if (Native* c = find(rid); c && c->item)
                gtk_menu_shell_append(GTK_MENU_SHELL(menu.shell), c->item);
        if (!bar && main_view())
            gtk_menu_attach_to_widget(GTK_MENU(menu.shell), GTK_WIDGET(main_view()), nullptr);
        return menu.shell;
    }

    // The window takes the keys of the bar's items and of nothing else.
    void rebind() {
        std::map<std::uint32_t, Accelerator> wanted;
        if (auto t = table.lock())
            for (auto& [rid, accelerator] : t->window_accelerators())
                if (find(rid)) wanted.emplace(rid, accelerator);
        GtkAccelGroup* group = main_accelerators();
        for (auto it = bound.begin(); it != bound.end();) {
            auto w = wanted.find(it->first);
            if (w != wanted.end() && w->second == it->second) {
                ++it;
                continue;
            }
            // Removed with the key it was bound with, taken from `bound`, because the node may
            // already hold a new one.
            if (Native* n = find(it->first); n && n->item && group)
                gtk_widget_remove_accelerator(n->item, group, key_of(it->second), modifiers_of(it->second));
            it = bound.erase(it);
        }
        for (auto& [rid, accelerator] : wanted) {
            // Whatever is still in `bound` after the first loop matches the wanted key, so it must
            // not be added a second time.
            if (bound.contains(rid)) continue;
            Native* n = find(rid);
            // Not recorded in `bound` when it can't be added, so the next rebind() tries again.
            if (!n || !n->item || !group) continue;
            gtk_widget_add_accelerator(n->item, "activate", group, key_of(accelerator),
                                       modifiers_of(accelerator), GTK_ACCEL_VISIBLE);
            bound.emplace(rid, accelerator);
        }
    }

    // Undoes make() for one rid: the shortcut goes while its widget still exists, then the bar
    // leaves the window, then the widgets are destroyed and their references dropped. The
    // children's entries stay, and their own references keep their widgets valid until their rids
    // are freed too.
    void free_native(std::uint32_t rid) {
        auto it = natives.find(rid);
        if (it == natives.end()) return;
        Native& n = it->second;
        if (auto b = bound.find(rid); b != bound.end()) {
            if (n.item && main_accelerators())
                gtk_widget_remove_accelerator(n.item, main_accelerators(), key_of(b->second),
                                              modifiers_of(b->second));
            bound.erase(b);
        }
        if (rid == bar) {
            set_menu_bar(nullptr);
            bar = 0;
        }
        if (n.item) {
            gtk_widget_destroy(n.item);
            g_object_unref(n.item);
        }
        if (n.shell) {
            gtk_widget_destroy(n.shell);
            g_object_unref(n.shell);
        }
        natives.erase(it);
    }

    void clear() {
        set_menu_bar(nullptr);
        bar = 0;
        // The rids are copied first because free_native() erases from the map that the loop would
        // otherwise be walking.
        std::vector<std::uint32_t> all;
        for (auto& [rid, n] : natives)
            all.push_back(rid);
        bound.clear();  // the widgets that carry them go
        for (auto rid : all)
            free_native(rid);
    }

    // ---- theme ----

    GtkSettings* settings() { return gtk_settings_get_default(); }

    // Sets GTK's theme name and dark preference from the page's choice, or from the portal when
    // there is none. Both start from original_name, so taking back a choice also restores a name
    // that was cut.
    void apply_theme() {
        GtkSettings* s = settings();
        if (!s) return;
        bool dark;
        std::string name = original_name;
        if (chosen) {
            dark = *chosen == Theme::Dark;
            // WebKit reads a "-dark" theme name as dark, whatever the preference says.
            if (!dark && ends_dark(name)) name = name.substr(0, name.size() - 5);
        } else {
            dark = portal_dark.value_or(false);
        }
        gchar* current = nullptr;
        g_object_get(s, "gtk-theme-name", &current, nullptr);
        // The name is written only when it differs from the current one, and never when no
        // original name is known.
        if (!name.empty() && (!current || name != current))
            g_object_set(s, "gtk-theme-name", name.c_str(), nullptr);
        g_free(current);
        g_object_set(s, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    }

    // The theme reported to the page, by precedence: its own choice, then the portal's value, then
    // the ending of the theme name GTK started with.
    Theme applied() {
        if (chosen) return *chosen;
        if (portal_dark) return *portal_dark ? Theme::Dark : Theme::Light;
        return ends_dark(original_name) ? Theme::Dark : Theme::Light;
    }

    // Gives true for 1 and false for any other unsigned number, so no preference counts as light.
    // A value of another type gives nothing, which leaves the decision to the theme's name.
    static std::optional<bool> dark_in(GVariant* value) {
        // Older portals wrap the value in one more variant.
        GVariant* v = g_variant_ref(value);
        // Peels one wrapper a turn, so a number inside two variants takes two turns. The inner
        // value is fetched before the outer one is released, and `v` holds exactly one reference
        // throughout.
        while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
            GVariant* inner = g_variant_get_variant(v);
            g_variant_unref(v);
            v = inner;
        }
        std::optional<bool> out;
        if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(v) == kPreferDark;
        g_variant_unref(v);
        return out;
    }

    // Reads the desktop's colour scheme and follows its changes; without a portal the GTK theme's name
    // decides.
    void watch_desktop() {
        if (watching) return;
        // Set before the bus answers, so that calls made in the meantime don't connect and
        // subscribe again.
        watching = true;
        if (GtkSettings* s = settings()) {
            gchar* name = nullptr;
            g_object_get(s, "gtk-theme-name", &name, nullptr);
            // Has to be read before apply_theme() first writes a name, or a changed name would
            // pass for the desktop's own. The callers keep to this by coming here first.
            original_name = name ? name : "";
            g_free(name);
        }
        // Asynchronously: the main loop never waits for the bus.
        g_bus_get(
            G_BUS_TYPE_SESSION, nullptr,
            +[](GObject*, GAsyncResult* result, gpointer) {
                GDBusConnection* bus = g_bus_get_finish(result, nullptr);
                // Looked up instead of passed as user data, because the State may be destroyed
                // while the bus connection is still being made.
                State* self = current();
                if (!bus) return;  // no session bus: the theme's name decides
                if (!self) return void(g_object_unref(bus));
                self->follow_portal(bus);
            },
            nullptr);
    }

    // Takes over the caller's reference to the connection, which ~State releases. It subscribes
    // before it reads, so a change that comes just after the read is still heard.
    void follow_portal(GDBusConnection* connection) {
        bus = connection;
        portal_signal = g_dbus_connection_signal_subscribe(
            bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                gpointer self_ptr) {
                auto* self = static_cast<State*>(self_ptr);
                const gchar* ns = nullptr;
                const gchar* key = nullptr;
                GVariant* value = nullptr;
                // The two strings are borrowed from params, while the value is a new reference
                // that is released at the end of the handler.
                g_variant_get(params, "(&s&sv)", &ns, &key, &value);
                if (ns && key && std::string_view(ns) == kAppearance &&
                    std::string_view(key) == kColorScheme) {
                    // Recorded even while the page's own choice rules, so that giving up that
                    // choice later lands on the desktop's present scheme. Only the applying waits.
                    self->portal_dark = dark_in(value);
                    if (!self->chosen) self->apply_theme();
                }
                if (value) g_variant_unref(value);
            },
            this, nullptr);
        // Asks for the present value once, as the signal tells only of changes. The call isn't
        // cancelled when the State goes, so its callback is given no pointer and asks current()
        // instead.
        g_dbus_connection_call(
            bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
            g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            -1, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer) {
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                if (!reply) return;  // no portal: the theme's name decides
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                auto dark = dark_in(value);
                g_variant_unref(value);
                g_variant_unref(reply);
                // The host may be gone by now.
                if (auto* self = current()) {
                    self->portal_dark = dark;
                    if (!self->chosen) self->apply_theme();
                }
            },
            nullptr);
    }

    // The State of the host made last, or null, for callbacks that can outlive a host.
    static State*& current_slot() {
        static State* slot = nullptr;
        return slot;
    }
    static State* current() { return current_slot(); }
};

GtkMenuHost::GtkMenuHost() : state_(std::make_unique<State>()) {
    State::current_slot() = state_.get();
}

GtkMenuHost::~GtkMenuHost() {
    // Cleared only if it is still this host's, so that an older host going away doesn't unhook a
    // newer one.
    if (State::current_slot() == state_.get()) State::current_slot() = nullptr;
}

void GtkMenuHost::attach_table(std::weak_ptr<MenuTable> table) {
    // Two weak references: the host's own serves post() and the test hooks, the State's serves
    // clicks and rebind(). Neither keeps the table alive.
    table_ = table;
    state_->table = std::move(table);
}

// Drops the old page's menus from the table and then their widgets. It works on the widgets
// directly, without on_main(), so it has to be called on the main thread.
void GtkMenuHost::page_replaced() {
    if (auto t = table_.lock()) t->page_replaced();
    state_->clear();
    // Until the page chooses a theme the window follows the desktop's, which GTK 3 itself never reads.
    state_->watch_desktop();
}

void GtkMenuHost::activate_for_test(std::string id) {
    on_main([self = shared_from_this(), id = std::move(id)] {
        // Picks the first match in rid order and sends it through GTK's own activation, so it
        // takes the same path as a user's click. The time is stamped just before, to be compared
        // with the bar's map time in the report.
        for (auto& [rid, n] : self->state_->natives)
            if (n.node.id == id && n.item && n.activate_handler) {
                self->state_->activated_at = g_get_real_time();
                gtk_menu_item_activate(GTK_MENU_ITEM(n.item));
                return;
            }
    });
}

// Writes the menus' state as one JSON object, gathered on the main thread in a single turn so that
// its figures belong together.
void GtkMenuHost::report_for_test(std::string report) {
    on_main([self = shared_from_this(), report = std::move(report)] {
        bool mapped = false;
        const int bars = menu_bars_shown(&mapped);
        std::string resources;
        if (auto t = self->table_.lock())
            for (auto rid : t->resources())
                resources += fmt::format("{}{}", resources.empty() ? "" : ",", rid);
        int popups = 0;
        // Only menus shown by popup() are counted; an open submenu is of another kind and is left
        // out.
        for (auto& [rid, n] : self->state_->natives)
            if (n.node.kind == MenuKind::Menu && n.shell && GTK_IS_MENU(n.shell) &&
                gtk_widget_get_mapped(n.shell))
                ++popups;
        // The window's size and the heights its page and bar were given.
        int width = 0, height = 0, view = 0, bar = 0;
        if (GtkWindow* window = main_window()) gtk_window_get_size(window, &width, &height);
        if (WebKitWebView* v = main_view()) view = gtk_widget_get_allocated_height(GTK_WIDGET(v));
        if (State::Native* n = self->state_->find(self->state_->bar); n && n->shell)
            bar = gtk_widget_get_allocated_height(n->shell);
        std::string text = fmt::format(
            R"({{"bars":{},"mapped":{},"popups":{},"resources":[{}],"widgets":{},"barMappedAt":{},"activatedAt":{},)"
            R"("window":[{},{}],"viewHeight":{},"barHeight":{}}})",
            bars, mapped, popups, resources, self->state_->natives.size(), self->state_->bar_mapped_at,
            self->state_->activated_at, width, height, view, bar);
        write_report(report, text);
    });
}

// Runs the test's own function with the same time stamp as an activation, so the report can relate
// the two in the same way.
void GtkMenuHost::on_main_for_test(std::function<void()> fn) {
    on_main([self = shared_from_this(), fn = std::move(fn)] {
        self->state_->activated_at = g_get_real_time();
        fn();
    });
}

// Measures how long plain GTK takes to build and show the page's bar. It copies the tree into a
// second bar, puts that in the window, writes the time from start to map, and then puts the page's
// bar back.
void GtkMenuHost::direct_bar_for_test(std::string report) {
    on_main([self = shared_from_this(), report = std::move(report)] {
        State& s = *self->state_;
        State::Native* page_bar = s.find(s.bar);
        if (!page_bar) return write_report(report, R"({"error":"no bar"})");
        // Lives on the heap because the map handler and the idle callback run after this closure
        // has returned; the idle callback deletes it.
        struct Run {
            std::string report;
            gint64 start = 0;
            GtkWidget* bar = nullptr;
            GtkWidget* page_bar = nullptr;
        };
        // The clock starts here, before any widget is made, so the figure covers building as well
        // as showing.
        auto* run = new Run{report, g_get_real_time(), nullptr, page_bar->shell};
        // The same tree, item by item, as a program builds its menu bar with GTK itself.
        std::function<void(GtkWidget*, const std::vector<std::uint32_t>&)> fill =
            [&](GtkWidget* shell, const std::vector<std::uint32_t>& rids) {
                for (auto rid : rids) {
                    State::Native* n = s.find(rid);
                    if (!n) continue;
                    const MenuNode& node = n->node;
                    GtkWidget* item = nullptr;
                    if (node.kind == MenuKind::Predefined && node.predefined == Predefined::Separator)
                        item = gtk_separator_menu_item_new();
                    else if (node.kind == MenuKind::Check)
                        item = gtk_check_menu_item_new_with_mnemonic(node.text.c_str());
                    else
                        item = gtk_menu_item_new_with_mnemonic(node.text.c_str());
                    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
                    if (node.accelerator && child && GTK_IS_ACCEL_LABEL(child))
                        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key_of(*node.accelerator),
                                                  modifiers_of(*node.accelerator));
                    if (node.kind == MenuKind::Submenu) {
                        GtkWidget* sub = gtk_menu_new();
                        // Depth first: a submenu is complete before it is hung on its item.
                        fill(sub, n->children);
                        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
                    }
                    gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
                }
            };
        run->bar = gtk_menu_bar_new();
        fill(run->bar, page_bar->children);
        // Connected before the bar goes into the window, so its first map is caught. Putting the
        // page's bar back waits for an idle turn, as doing it here would take this bar out in the
        // middle of its own map signal.
        g_signal_connect(run->bar, "map", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                             auto* r = static_cast<Run*>(p);
                             write_report(r->report,
                                          fmt::format(R"({{"directUs":{}}})", g_get_real_time() - r->start));
                             // The page's bar back, once this map has finished.
                             g_idle_add(
                                 +[](gpointer q) -> gboolean {
                                     auto* done = static_cast<Run*>(q);
                                     set_menu_bar(done->page_bar);
                                     delete done;
                                     return G_SOURCE_REMOVE;
                                 },
                                 r);
                         }),
                         run);
        set_menu_bar(run->bar);
    });
}

// The way onto the main thread for every menu operation. The page's generation is noted on the
// calling thread and compared when the turn comes: work queued at 3 is skipped if the table then
// stands at 4, or if the window or the table is gone. done() is called either way, so a caller is
// not left waiting.
void GtkMenuHost::post(std::function<void(State&)> fn, Done done) {
    auto table = table_.lock();
    const std::uint64_t generation = table ? table->generation() : 0;
    on_main([self = shared_from_this(), fn = std::move(fn), done = std::move(done), generation] {
        auto t = self->table_.lock();
        // Work for a page that is gone is dropped; its caller is gone with it.
        if (t && t->generation() == generation && main_window()) {
            fn(*self->state_);
            self->state_->rebind();
        }
        done();
    });
}

void GtkMenuHost::create(MenuTree tree, Done done) {
    post(
        [tree = std::move(tree)](State& s) {
            // Two passes, because a parent may come before its children in the tree and put()
            // ignores a rid it doesn't know. If the second of three children is refused, the third
            // asks for position 2 and is clamped to 1, so no gap is left.
            for (const auto& node : tree)
                s.make(node);
            for (const auto& node : tree)
                for (std::size_t i = 0; i < node.children.size(); ++i)
                    s.put(node.rid, node.children[i], i);
        },
        std::move(done));
}

void GtkMenuHost::attach(std::uint32_t parent, std::uint32_t child, std::size_t position, Done done) {
    post([=](State& s) { s.put(parent, child, position); }, std::move(done));
}

void GtkMenuHost::detach(std::uint32_t parent, std::uint32_t child, Done done) {
    post([=](State& s) { s.take_out(parent, child); }, std::move(done));
}

void GtkMenuHost::update(MenuNode node, Done done) {
    post(
        [node = std::move(node)](State& s) {
            State::Native* n = s.find(node.rid);
            if (!n) return;
            // An update changes the item itself, not its place in the tree, so the list of
            // children already held is carried over into the new node.
            auto children = n->node.children;
            n->node = node;
            n->node.children = std::move(children);
            s.show_state(*n);
        },
        std::move(done));
}

void GtkMenuHost::set_bar(std::uint32_t menu, Done done) {
    post(
        [menu](State& s) {
            // A menu of 0 or an unknown rid takes the bar off the window.
            State::Native* n = menu ? s.find(menu) : nullptr;
            if (!n) {
                set_menu_bar(nullptr);
                s.bar = 0;
                return;
            }
            GtkWidget* shell = s.shell_as(*n, true);
            // The same shell can be set as the bar many times, so a mark on the widget keeps the
            // handler from being connected twice. A shell newly made by shell_as() has no mark and
            // gets its own. This comes before set_menu_bar() so that the first map is timed too.
            if (!g_object_get_data(G_OBJECT(shell), "velmoran-map-watched")) {
                g_object_set_data(G_OBJECT(shell), "velmoran-map-watched", GINT_TO_POINTER(1));
                g_signal_connect(shell, "map", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                                     static_cast<State*>(self)->bar_mapped_at = g_get_real_time();
                                 }),
                                 &s);
            }
            set_menu_bar(shell);
            s.bar = menu;
        },
        std::move(done));
}

// The popup calls return as soon as the menu is up, so done() tells that it was opened, not that
// the user has chosen or closed it.
void GtkMenuHost::popup(std::uint32_t menu, std::optional<Point> at, Done done) {
    post(
        [menu, at](State& s) {
            State::Native* n = s.find(menu);
            WebKitWebView* view = main_view();
            // The menu that serves as the bar is refused: shell_as() would turn it into a popup
            // shell and destroy the widget the window is showing.
            if (!n || !view || menu == s.bar) return;
            GtkWidget* shell = s.shell_as(*n, false);
            gtk_widget_show_all(shell);
            const GdkEvent* press = last_press();
            // A null trigger is allowed; GTK then goes by the event it is handling, if any.
            GdkEvent* trigger = press ? gdk_event_copy(press) : nullptr;
            if (at) {
                // The page's CSS pixels are the view's widget pixels times its zoom level; GTK 3 widget
                // coordinates are logical pixels already, so the screen's scale plays no part.
                const double zoom = webkit_web_view_get_zoom_level(view);
                // At zoom 1.5 the page's point (100, 40) becomes (150, 60) in the view. The
                // rectangle is one pixel in size, and both anchors are its top left, so the menu's
                // corner lands on that point.
                GdkRectangle rect{static_cast<int>(at->x * zoom), static_cast<int>(at->y * zoom), 1, 1};
                gtk_menu_popup_at_rect(GTK_MENU(shell), gtk_widget_get_window(GTK_WIDGET(view)), &rect,
                                       GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
            } else {
                gtk_menu_popup_at_pointer(GTK_MENU(shell), trigger);
            }
            if (trigger) gdk_event_free(trigger);
        },
        std::move(done));
}

// Frees just the rids it is given, so descendants have to be listed as well; unknown ones are
// skipped.
void GtkMenuHost::destroy(std::vector<std::uint32_t> rids, Done done) {
    post(
        [rids = std::move(rids)](State& s) {
            for (auto rid : rids)
                s.free_native(rid);
        },
        std::move(done));
}

void GtkMenuHost::set_theme(std::optional<Theme> theme, Done done) {
    // The theme outlives the page: no generation check.
    on_main([self = shared_from_this(), theme, done = std::move(done)] {
        // Comes first so that the desktop's theme name is saved before apply_theme() can change
        // it. An empty `theme` gives the decision back to the desktop.
        self->state_->watch_desktop();
        self->state_->chosen = theme;
        self->state_->apply_theme();
        done();
    });
}

void GtkMenuHost::theme(std::function<void(Theme)> answer) {
    on_main([self = shared_from_this(), answer = std::move(answer)] {
        self->state_->watch_desktop();
        // Until the portal has answered, and with nothing chosen, this goes by the theme's name,
        // so a later call can give a different answer.
        answer(self->state_->applied());
    });
}

}  // namespace velmoran::framework::gtk
