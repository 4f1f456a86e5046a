// identity.h: which build of the app this process is: the identifier in effect and its short name.
#pragma once
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::lib {

// A text written once, before other threads run, and read without a lock from then on.
class SetOnceText {
public:
    // Stores `value` unless a value is there already; gives whether this call stored it.
    bool set(std::string value);
    std::optional<std::string_view> get() const;

private:
    std::mutex write_mutex_;
    std::atomic<bool> ready_ = false;
    std::string value_;
};

// The app identifier of this run, set by start-up from the configuration.
extern SetOnceText APP_IDENTIFIER;

// The identifier in effect: the cell's value, or the built-in identifier while the cell is empty.
std::string_view app_identifier();

// "velmoran", "velmoran-dev" or "velmoran-test" for the identifier in effect.
std::string app_short_name();
// The same rule for any identifier: exactly the built-in one plus ".dev" or ".test" gives the
// flavoured word, anything else the bare one. Byte for byte.
std::string short_name_for(std::string_view identifier);

// The identifier a start with these flavour settings runs as: VELMORAN_FLAVOUR=dev (scripts/run) and
// VELMORAN_FLAVOUR=test (the tests) select the ".dev" and ".test" identifiers, anything else the
// released one, so neither a developer run nor a test ever touches a user's data.
std::string_view identifier_for_flavour(const char* flavour);

}  // namespace velmoran::lib
