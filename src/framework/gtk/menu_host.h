// menu_host.h: the page's menus on GTK 3: the window's GtkMenuBar, context menus, the predefined items'
// actions, the window's accelerators for the bar's items, and the light or dark theme (GtkSettings,
// following the desktop's settings portal when the page leaves it to the desktop).
#pragma once
#include <memory>

#include "framework/menus.h"

namespace velmoran::framework::gtk {

class GtkMenuHost final : public MenuHost, public std::enable_shared_from_this<GtkMenuHost> {
public:
    GtkMenuHost();
    ~GtkMenuHost() override;

    // Set once install_menus has made the table.
    void attach_table(std::weak_ptr<MenuTable> table);
    // The main view shows a new page: the table forgets the old page's objects and their widgets go,
    // the menu bar with them. Main thread.
    void page_replaced();

    // For the window tests: activates the item with the page's id `id` as a click does, and writes what
    // the window shows of the menus to `report` (JSON: the menu bars in the window, whether the bar is
    // on screen, the objects in the table).
    void activate_for_test(std::string id);
    void report_for_test(std::string report);
    // For the menu benchmark: builds the page's bar anew with direct GTK calls in its place, and writes to
    // `report` the microseconds from the first call to the bar mapped; then the page's bar is back.
    void direct_bar_for_test(std::string report);
    // Runs `fn` on the main thread (the benchmark's reference event, emitted where clicks are), noting
    // the time as an activation's.
    void on_main_for_test(std::function<void()> fn);

    void create(MenuTree tree, Done done) override;
    void attach(std::uint32_t parent, std::uint32_t child, std::size_t position, Done done) override;
    void detach(std::uint32_t parent, std::uint32_t child, Done done) override;
    void update(MenuNode node, Done done) override;
    void set_bar(std::uint32_t menu, Done done) override;
    void popup(std::uint32_t menu, std::optional<Point> at, Done done) override;
    void destroy(std::vector<std::uint32_t> rids, Done done) override;
    void set_theme(std::optional<Theme> theme, Done done) override;
    void theme(std::function<void(Theme)> answer) override;

    struct State;

private:
    // Runs `fn` on the main thread unless the page it was asked for is gone by then; `done` follows.
    void post(std::function<void(State&)> fn, Done done);
    std::unique_ptr<State> state_;  // main thread only
    std::weak_ptr<MenuTable> table_;
};

}  // namespace velmoran::framework::gtk
