/*
 * Opens a socket to the loopback address, writes a request's bytes as given and turns what comes
 * back into a RawAnswer. Received bytes gather in received_; fill adds to them and parse reads
 * them from the front again each time, so an answer can be looked at while it is still growing.
 * read_until_body leaves the buffer alone while read_answer takes a finished answer off it, so a
 * test can look early and still read the whole afterwards. When the server closes, both reads
 * return what could be parsed; silence past the wait limit throws.
 */
#include "local_api/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <stdexcept>

#include "support/test_app.h"

namespace velmoran::testing {

namespace {

// Header names are the same in either case. The casts are needed because std::tolower is undefined
// for negative values, which a plain char can hold.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The body of a chunked answer so far; `ended` when the last chunk came.
std::string dechunk(std::string_view rest, bool& ended) {
    std::string body;
    ended = false;
    for (;;) {
        auto line_end = rest.find("\r\n");
        // The size line isn't complete yet, so the chunks before it are the body so far.
        if (line_end == std::string_view::npos) return body;
        // Sizes are hexadecimal, and stoul stops at the first other character, which skips a chunk
        // extension after the size. For "5\r\nhello\r\n0\r\n\r\n" line_end is 1 and the size 5, so
        // the first chunk takes 1 + 2 + 5 + 2 = 10 bytes and leaves the zero chunk.
        const std::size_t size = std::stoul(std::string(rest.substr(0, line_end)), nullptr, 16);
        if (size == 0) {
            // The zero size alone is not the end; the blank line must have come too, or the reader
            // would leave bytes of this answer behind.
            ended = rest.substr(line_end + 2).starts_with("\r\n");
            return body;
        }
        // Part of a chunk still counts towards the body, so read_until_body can return before the
        // chunk is whole. The min keeps a carriage return that came after the data out of the
        // body.
        if (rest.size() < line_end + 2 + size + 2) {
            body.append(rest.substr(line_end + 2, std::min(size, rest.size() - line_end - 2)));
            return body;
        }
        body.append(rest.substr(line_end + 2, size));
        rest.remove_prefix(line_end + 2 + size + 2);
    }
}

}  // namespace

std::optional<std::string> RawAnswer::header(std::string_view name) const {
    // When a name occurs more than once, the first value is returned.
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    return std::nullopt;
}

RawConnection::RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error(fmt::format("connect to {} failed", port));
}

RawConnection::~RawConnection() {
    close();
}

void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so that the destructor after an explicit close doesn't close a
    // number the system may have given to something else.
    fd_ = -1;
}

void RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed connection into an error return; without it SIGPIPE would end the test
        // process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the server closed: what it answered is still there to read
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool RawConnection::fill() {
    pollfd waiting{fd_, POLLIN, 0};
    const int limit = static_cast<int>(std::chrono::milliseconds(kWaitLimit).count());
    // A poll that fails is reported like one that ran out of time.
    if (::poll(&waiting, 1, limit) <= 0) throw std::runtime_error("no answer in time");
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero is an orderly close and a negative value an error such as a reset; both count as the
    // server having closed.
    if (n <= 0) return false;
    received_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<RawAnswer> RawConnection::parse(bool closed, std::size_t* used) const {
    std::string_view text = received_;
    // Interim answers (100 Continue) come before the final one.
    while (text.starts_with("HTTP/1.1 1")) {
        // An interim answer is nothing but a head, so it ends at its blank line. Should that not
        // be there yet, the final answer can't have begun.
        auto end = text.find("\r\n\r\n");
        if (end == std::string_view::npos) return std::nullopt;
        text.remove_prefix(end + 4);
    }
    const auto head_end = text.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return std::nullopt;
    RawAnswer answer;
    std::string_view head = text.substr(0, head_end);
    const auto first_end = head.find("\r\n");
    // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9.
    answer.status = std::stoi(std::string(head.substr(9, 3)));
    // A head without header lines has no line break; adding 2 to npos would wrap round to 1 and
    // read the status line as headers.
    std::string_view lines =
        first_end == std::string_view::npos ? std::string_view() : head.substr(first_end + 2);
    while (!lines.empty()) {
        auto end = lines.find("\r\n");
        std::string_view line = lines.substr(0, end);
        auto colon = line.find(':');
        std::string_view value = line.substr(colon + 1);
        while (value.starts_with(' '))
            value.remove_prefix(1);
        answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        if (end == std::string_view::npos) break;
        lines.remove_prefix(end + 2);
    }
    std::string_view rest = text.substr(head_end + 4);
    // Measured against received_ and not `text`, so that interim answers skipped above are taken
    // off together with the final one.
    const std::size_t head_bytes = received_.size() - rest.size();
    // Starts as everything received; the Content-Length branch narrows it to the answer's own
    // bytes, which leaves a following answer in the buffer.
    if (used) *used = received_.size();
    if (answer.header("Transfer-Encoding") == "chunked") {
        answer.body = dechunk(rest, answer.complete);
    } else if (auto length = answer.header("Content-Length")) {
        const std::size_t size = std::stoul(*length);
        answer.body = std::string(rest.substr(0, size));
        answer.complete = rest.size() >= size;
        if (used) *used = head_bytes + std::min(size, rest.size());
    } else {
        answer.body = std::string(rest);
        // With neither header the body lasts until the server closes, so it is complete just then.
        // 204 and 304 have no body and are complete with their head.
        answer.complete = closed || answer.status == 204 || answer.status == 304;
    }
    return answer;
}

RawAnswer RawConnection::read_answer(bool head_only) {
    for (;;) {
        std::size_t used = 0;
        // `head_only` is for answers whose headers announce a body that isn't sent, as with HEAD;
        // waiting for completeness would run into the time limit.
        if (auto answer = parse(false, &used); answer && (answer->complete || head_only)) {
            if (head_only) {
                used = received_.find("\r\n\r\n") + 4;
                answer->body.clear();
            }
            received_.erase(0, used);
            return *answer;
        }
        if (!fill()) {
            // What is returned here may have `complete` false; that is how tests see a stream that
            // was cut.
            if (auto answer = parse(true)) return *answer;
            throw std::runtime_error("closed before an answer: " + received_);
        }
    }
}

RawAnswer RawConnection::read_until_body(std::size_t body_bytes) {
    for (;;) {
        // Nothing is erased, so a later read returns the same answer from its start. With
        // `body_bytes` 0 this returns as soon as the head is in.
        if (auto answer = parse(false); answer && (answer->body.size() >= body_bytes || answer->complete))
            return *answer;
        if (!fill()) {
            if (auto answer = parse(true)) return *answer;
            throw std::runtime_error("closed before an answer: " + received_);
        }
    }
}

std::string request_text(std::string_view method, std::string_view path, std::uint16_t port,
                         const std::vector<std::string>& headers, std::string_view body) {
    std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, path, port);
    for (const auto& line : headers)
        text += line + "\r\n";
    // A POST states its length even when it is 0, so the server knows that no body follows.
    // Another method gets the header when it has a body.
    if (!body.empty() || method == "POST") text += fmt::format("Content-Length: {}\r\n", body.size());
    text += "\r\n";
    text += body;
    return text;
}

RawAnswer round_trip(std::uint16_t port, std::string_view request) {
    RawConnection connection(port);
    connection.send(request);
    return connection.read_answer();
}

}  // namespace velmoran::testing
