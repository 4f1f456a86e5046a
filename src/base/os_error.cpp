#include "base/os_error.h"

#include <fmt/format.h>

#include <cstring>

namespace velmoran {

std::string os_error_text(int code) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in `buffer`; unlike strerror it is
    // safe while other threads report their own failures.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, code);
}

}  // namespace velmoran
