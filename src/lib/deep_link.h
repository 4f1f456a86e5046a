// deep_link.h: the app's own addresses ("velmoran://...") arriving on a command line, and bringing the
// main window forward when the program is started again.
#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/app.h"
#include "lib/single_instance.h"

namespace velmoran::lib {

inline constexpr std::string_view kDeepLinkScheme = "velmoran";
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// The deep-link plugin's state: the schemes it answers and the current deep link.
class DeepLinks {
public:
    explicit DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

    // An argument list of exactly the program and one absolute address of one of the schemes makes
    // that address (as the address parser writes it back) the current deep link, and gives it.
    // Every other list gives nothing and leaves the current link as it was.
    std::optional<std::string> accept(std::span<const std::string> args);
    std::vector<std::string> current() const;

private:
    std::vector<std::string> schemes_;
    mutable std::mutex mutex_;
    std::vector<std::string> current_;
};

// Registers the DeepLinks state for the "velmoran" scheme and the page's "plugin:deep-link|get_current"
// (a JSON list of addresses, or null before any), then handles this process's own arguments so an
// address that started the app becomes the current deep link (no event: no page listens yet).
void setup_deep_links(framework::App& app, std::span<const std::string> own_args);

// Accepts a deep link from a second launch's arguments and announces it as "deep-link://new-url"
// with a one-element list; a failed emit is ignored.
void handle_deep_link(framework::App& app, std::span<const std::string> args);

// What brings window "main" forward: the window host sets it; it gets the second launch's
// activation token (possibly empty). Without one (headless) nothing happens.
void set_focus_main_window(std::function<void(std::string activation_token)> focus);
void focus_main_window(std::string activation_token = {});

// A second launch: its deep link, if any, then the main window comes forward whatever it carried.
void on_second_instance(framework::App& app, const SecondLaunch& launch);

}  // namespace velmoran::lib
