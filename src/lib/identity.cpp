/*
 * Holds the identifier of this run in a write-once cell and derives the short name from it,
 * falling back to the built-in identifier.
 */
#include "lib/identity.h"

#include <cstring>

#include "lib/setup.h"

namespace velmoran::lib {

SetOnceText APP_IDENTIFIER;

bool SetOnceText::set(std::string value) {
    std::lock_guard lock(write_mutex_);
    // A second write is refused because get hands out views into value_, which a new value would
    // leave dangling.
    if (ready_.load(std::memory_order_acquire)) return false;
    value_ = std::move(value);
    // Stored last, with release: a reader whose acquire load sees true also sees the finished
    // text.
    ready_.store(true, std::memory_order_release);
    return true;
}

std::optional<std::string_view> SetOnceText::get() const {
    if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
    return std::string_view(value_);
}

std::string_view app_identifier() {
    return APP_IDENTIFIER.get().value_or(kBuiltinAppIdentifier);
}

std::string short_name_for(std::string_view identifier) {
    if (identifier == kDevAppIdentifier) return "velmoran-dev";
    if (identifier == kTestAppIdentifier) return "velmoran-test";
    return "velmoran";
}

std::string app_short_name() {
    return short_name_for(app_identifier());
}

std::string_view identifier_for_flavour(const char* flavour) {
    if (flavour && std::strcmp(flavour, "dev") == 0) return kDevAppIdentifier;
    if (flavour && std::strcmp(flavour, "test") == 0) return kTestAppIdentifier;
    return kBuiltinAppIdentifier;
}

}  // namespace velmoran::lib
