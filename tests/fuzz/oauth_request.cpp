// Fuzzes what the sign-in listener makes of a browser's bytes: the head reader fed in reads of at most
// 1,024 bytes, the request line and the callback query. Whatever they accept must keep their promises.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/utf8.h"
#include "oauth/loopback.h"

namespace {

using velmoran::oauth::RequestReader;

// The listener reads at most this much at a time; the head reader's bound rests on it.
constexpr std::size_t kRead = 1024;
constexpr std::size_t kMaxHeld = 8191 + kRead;

[[noreturn]] void fault(const char* what, std::string_view input) {
    std::fprintf(stderr, "%s\ninput: %.*s\n", what, static_cast<int>(input.size()), input.data());
    std::abort();
}

void check_target(std::string_view request, std::string_view input) {
    const auto target = velmoran::oauth::request_target(request);
    if (!target) return;
    if (!target->starts_with('/')) fault("a target that does not start with /", input);
    if (target->find(' ') != std::string_view::npos) fault("a target holding a space", input);
    if (!velmoran::utf8::is_valid(*target)) fault("a target that is not UTF-8", input);
    const auto line = request.substr(0, request.find('\n'));
    if (!line.starts_with("GET ") || line.find(*target) != 4)
        fault("a target from outside the request line", input);

    const auto pairs = velmoran::oauth::parse_callback(*target);
    if (!pairs) return;
    std::unordered_set<std::string_view> names;
    for (const auto& [name, value] : *pairs) {
        if (!names.insert(name).second) fault("a repeated name was accepted", input);
        if (!velmoran::utf8::is_valid(name) || !velmoran::utf8::is_valid(value))
            fault("pairs that are not UTF-8", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the read size, so heads arrive cut at every kind of place.
    const std::size_t read = 1 + data[0] % kRead;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    RequestReader reader;
    std::string sent;
    for (std::size_t at = 0; at < input.size(); at += read) {
        const auto piece = input.substr(at, read);
        sent += piece;
        const auto step = reader.push(piece);
        if (step == RequestReader::Step::More) {
            if (sent.find("\r\n\r\n") != std::string::npos) fault("an ended head is still waiting", input);
            continue;
        }
        if (sent.size() > kMaxHeld) fault("the reader held more than its bound", input);
        if (step == RequestReader::Step::TooLong) {
            if (sent.size() < 8192 || sent.find("\r\n\r\n") != std::string::npos)
                fault("a head given up wrongly", input);
            break;
        }
        if (sent.find("\r\n\r\n") == std::string::npos) fault("a head ended without its empty line", input);
        const std::string request = reader.take();
        if (request != sent) fault("the head is not what was sent", input);
        break;
    }
    // The request line alone, whether or not a head ends.
    check_target(input, input);
    return 0;
}
