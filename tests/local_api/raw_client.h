// raw_client.h: a plain-socket HTTP/1.1 client for the local API's tests: requests are written byte for
// byte as a test gives them (odd Host headers, no Host at all), and answers are read as they arrive.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoran::testing {

struct RawAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;       // de-chunked
    bool complete = false;  // the body ended properly (length reached, or the last chunk came)

    std::optional<std::string> header(std::string_view name) const;
};

class RawConnection {
public:
    explicit RawConnection(std::uint16_t port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(std::string_view bytes);
    // Reads until the whole answer is in, or the server closes; throws when nothing more comes within
    // the tests' wait limit. The answer is then taken off, so the next call reads the next one.
    RawAnswer read_answer(bool head_only = false);
    // Reads until the head is in and `body_bytes` bytes of the de-chunked body came.
    RawAnswer read_until_body(std::size_t body_bytes);
    // Closes the client's side at once.
    void close();

private:
    bool fill();  // false when the server closed
    // The answer at the front of what was received, and how many bytes it took when it is complete.
    std::optional<RawAnswer> parse(bool closed, std::size_t* used = nullptr) const;
    int fd_ = -1;
    std::string received_;
};

// "GET {path} HTTP/1.1" with Host 127.0.0.1:{port} and the given extra header lines ("Name: value").
std::string request_text(std::string_view method, std::string_view path, std::uint16_t port,
                         const std::vector<std::string>& headers = {}, std::string_view body = {});

// One request on its own connection.
RawAnswer round_trip(std::uint16_t port, std::string_view request);

}  // namespace velmoran::testing
