#include "base/hex.h"

#include <sys/random.h>

#include <cerrno>

#include "base/panic.h"

namespace velmoran::hex {

std::string encode(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0) {
            // Only a signal interrupts a blocking read of the kernel's pool; anything else means it
            // has none to give.
            if (errno == EINTR) continue;
            panic("the system has no random bytes to give");
        }
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

std::string random(std::size_t count) {
    return encode(random_bytes(count));
}

}  // namespace velmoran::hex
