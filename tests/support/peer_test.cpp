// The HTTP peer checked with plain sockets and OpenSSL: the client it exists to test must not be the
// one that vouches for it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/peer.h"

namespace velmoran::testing {
namespace {

using namespace std::string_literals;

// How long a stalled peer must stay quiet for us to call it stalled; a peer that answers at all does
// so within microseconds.
constexpr int kQuietMs = 200;

// Reads CLOCK_MONOTONIC, the clock behind RecordedRequest::mono_ns and the peer's stamps. It is
// shared by the whole system, so times taken in this process and in the peer's can be compared
// directly.
std::int64_t mono_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    // The seconds are widened before the multiplication so that the product is computed in 64 bits
    // whatever the width of time_t.
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Opens a blocking connection to the loopback address. The caller owns the descriptor returned; on
// failure it is -1 and errno holds connect's reason, which the stream constructors put in their
// message and the refused-port test compares.
int connect_to(std::uint16_t port, bool ipv6 = false) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        // close() may overwrite errno, so connect's value is carried across it.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// A connection, plain or TLS, with the reads a test of an HTTP server needs.
class Stream {
public:
    virtual ~Stream() = default;
    // Both implementations send the whole of `data` or throw, so a test never has to handle a
    // partial write.
    virtual void write(std::string_view data) = 0;

    // Reads until `marker` has arrived; what came before it (the marker is consumed). Nothing when the
    // connection ended first.
    std::optional<std::string> until(std::string_view marker) {
        // The buffer is searched before anything is read, because the marker may have come along
        // with earlier bytes. Each search covers the whole buffer, so a marker split over two
        // reads, say "\r\n\r" and then "\n", is still found.
        for (;;) {
            if (auto at = buffer_.find(marker); at != std::string::npos) {
                std::string out = buffer_.substr(0, at);
                // Bytes after the marker stay for the next read. A body that arrived together with
                // its head, or a second answer on the same connection, would otherwise be lost.
                buffer_.erase(0, at + marker.size());
                return out;
            }
            // When the connection ends first, the unmatched bytes stay in buffer_, where rest()
            // can still return them.
            if (!fill()) return std::nullopt;
        }
    }
    std::optional<std::string> exactly(std::size_t n) {
        // All n bytes or nothing: if the connection ends early, the shorter data stays buffered.
        // With n = 0 this returns an empty string without touching the socket, which the "stall
        // before head" case relies on.
        while (buffer_.size() < n)
            if (!fill()) return std::nullopt;
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }
    // Everything up to the end of the connection; end_error() then tells how it ended.
    std::string rest() {
        // fill() returns false at an orderly close and at a failed read alike, so the bytes that
        // came before a reset are still returned. A peer that stays open and silent makes it throw
        // instead.
        while (fill()) {
        }
        return std::exchange(buffer_, {});
    }
    // 0 for an orderly close, else the errno of the failed read.
    int end_error() const { return end_error_; }

    // True when nothing arrives and the connection stays open for kQuietMs.
    bool stays_quiet() {
        // Bytes already read but not yet asked for count as something having arrived.
        if (!buffer_.empty()) return false;
        // poll also reports a closed or reset connection as an event, so only a timeout, 0, means
        // both silent and still open.
        pollfd p{fd(), POLLIN, 0};
        return ::poll(&p, 1, kQuietMs) == 0;
    }

protected:
    virtual int fd() const = 0;
    // Some bytes; 0 at an orderly end, -1 with errno on a failure.
    virtual ssize_t read_some(char* into, std::size_t room) = 0;
    // True when a layer above the socket holds bytes that poll cannot see. A plain socket has no
    // such layer.
    virtual bool has_buffered() const { return false; }

private:
    // Does one read and appends what it got. True means "look at the buffer again", even if
    // nothing was added; false means the connection is over and end_error_ says how. Silence for
    // kPeerStartLimit throws, so a hung peer fails the test instead of blocking it.
    bool fill() {
        // Data that TLS has already taken off the socket does not make the descriptor readable, so
        // polling first could wait the full limit for bytes that are already here.
        if (!has_buffered()) {
            pollfd p{fd(), POLLIN, 0};
            // The limit is in seconds and poll takes milliseconds: 30 becomes 30000. A failed poll
            // (-1) is treated like a timeout (0).
            if (::poll(&p, 1, static_cast<int>(kPeerStartLimit.count() * 1000)) <= 0)
                throw std::runtime_error("the peer sent nothing for " +
                                         std::to_string(kPeerStartLimit.count()) + " s");
        }
        char chunk[65536];
        ssize_t n = read_some(chunk, sizeof chunk);
        // An interrupted read is not the end of the connection; returning true makes the caller's
        // loop try again.
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) {
            // errno is kept at once, before later calls can change it: a reset gives ECONNRESET
            // here, an orderly close 0.
            end_error_ = n < 0 ? errno : 0;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    std::string buffer_;
    int end_error_ = 0;
};

class PlainStream : public Stream {
public:
    explicit PlainStream(std::uint16_t port, bool ipv6 = false) : fd_(connect_to(port, ipv6)) {
        // The destructor does not run when a constructor throws, but nothing leaks: connect_to has
        // already closed the descriptor.
        if (fd_ < 0) throw std::runtime_error("cannot connect to the peer: "s + std::strerror(errno));
    }
    ~PlainStream() override { ::close(fd_); }
    void write(std::string_view data) override {
        // send may accept only part of the data, so the loop drops what was taken and sends the
        // remainder.
        while (!data.empty()) {
            // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise
            // SIGPIPE and kill the test process; with it, send returns an error that becomes an
            // exception.
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("cannot send to the peer");
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

protected:
    int fd() const override { return fd_; }
    ssize_t read_some(char* into, std::size_t room) override { return ::recv(fd_, into, room, 0); }

private:
    int fd_;
};

// A TLS client that trusts one CA and checks the peer's name (or IP address) the way a browser does.
class TlsStream : public Stream {
public:
    // Connects and sets up the checks but leaves the TLS exchange to handshake(), so that a test
    // can look at the verdict of a certificate that is meant to be refused.
    TlsStream(std::uint16_t port, const std::string& ca_pem, const std::string& host)
        : fd_(connect_to(port)) {
        if (fd_ < 0) throw std::runtime_error("cannot connect to the peer: "s + std::strerror(errno));
        ctx_ = SSL_CTX_new(TLS_client_method());
        // With SSL_VERIFY_PEER a client breaks off the handshake when the chain or the name does
        // not check out, instead of only recording the result.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
        X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!ca) throw std::runtime_error("the CA is not PEM");
        // The store takes its own reference to the certificate, so the X509_free below releases
        // only ours.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
        X509_free(ca);
        ssl_ = SSL_new(ctx_);
        // The SSL object uses the descriptor without owning it, which is why the destructor closes
        // fd_ itself.
        SSL_set_fd(ssl_, fd_);
        // Only inet_pton's yes or no is used. The buffer is merely somewhere to put the address,
        // and an IPv6-sized one has room to spare for IPv4.
        in6_addr ip{};
        if (::inet_pton(AF_INET, host.c_str(), &ip) == 1) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_, host.c_str());
            SSL_set1_host(ssl_, host.c_str());
        }
    }
    ~TlsStream() override {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        ::close(fd_);
    }
    // The certificate check's verdict: X509_V_OK when the handshake went through.
    long handshake() {
        if (SSL_connect(ssl_) == 1) return X509_V_OK;
        // The verdict tells a refused certificate from other failures, e.g.
        // X509_V_ERR_HOSTNAME_MISMATCH when the chain is good but the name is not.
        long verdict = SSL_get_verify_result(ssl_);
        // OpenSSL's error queue belongs to the thread, not to the connection; entries left here
        // could make SSL_get_error misjudge a later call on another stream.
        ERR_clear_error();
        // A handshake can fail while the certificate check has nothing to object to, such as when
        // the connection drops. That becomes -1, since returning X509_V_OK would read as success.
        return verdict == X509_V_OK ? -1 : verdict;
    }
    void write(std::string_view data) override {
        // In its default mode SSL_write on a blocking socket returns only when everything is
        // written or it has failed, so no loop is needed as in PlainStream.
        if (SSL_write(ssl_, data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size()))
            throw std::runtime_error("cannot send to the peer over TLS");
    }

protected:
    int fd() const override { return fd_; }
    ssize_t read_some(char* into, std::size_t room) override {
        int n = SSL_read(ssl_, into, static_cast<int>(room));
        if (n > 0) return n;
        // SSL_get_error consults the error queue, so it has to run before the queue is cleared.
        int why = SSL_get_error(ssl_, n);
        ERR_clear_error();
        // The peer sent its TLS close message, which corresponds to recv returning 0.
        if (why == SSL_ERROR_ZERO_RETURN) return 0;
        // Keeps read_some's promise of -1 with errno set: a protocol failure, or a broken
        // connection that left errno at 0, is reported as EPROTO, so end_error() cannot pass it
        // off as an orderly close.
        errno = why == SSL_ERROR_SYSCALL && errno ? errno : EPROTO;
        return -1;
    }
    bool has_buffered() const override { return SSL_pending(ssl_) > 0; }

private:
    int fd_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

// The two bodies differ only for chunked answers: "2\r\nab\r\n0\r\n\r\n" on the wire is "ab" in
// `body`. Both stay empty for answers that have no body.
struct Response {
    std::string head;       // status line and headers, without the blank line
    std::string wire_body;  // the body as framed on the wire
    std::string body;       // the body with chunked framing removed
};

// The value of the first header of that name in its original case, or empty when there is none.
// Only `head` is lowered, so `name` must be passed in lower case.
std::string framing_header(const std::string& head, std::string_view name) {
    std::string lower;
    for (char c : head)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // The leading line break ties the match to the start of a header line, so "x-content-length"
    // does not pass for "content-length".
    auto at = lower.find("\r\n" + std::string(name) + ": ");
    if (at == std::string::npos) return {};
    // The 4 covers the line break and the ": ". In "HTTP/1.1 200 OK\r\nContent-Length: 5" the
    // match is at 15 and the name has 14 characters, so the value starts at 33.
    auto start = at + 4 + name.size();
    // The last header has no line break after it. find then returns npos, the count becomes huge,
    // and substr stops at the end of the string.
    return head.substr(start, head.find("\r\n", start) - start);
}

// One response, read by its own framing: chunked, Content-Length, or up to the close.
Response read_response(Stream& s, bool head_request = false) {
    Response r;
    auto head = s.until("\r\n\r\n");
    if (!head) throw std::runtime_error("the connection ended before a response head");
    r.head = *head;
    // These answers end at the blank line even if they state a length. Waiting for a body would
    // take bytes from the next answer or run into the silence limit.
    bool bodyless = head_request || r.head.starts_with("HTTP/1.1 204") || r.head.starts_with("HTTP/1.1 304");
    if (bodyless) return r;
    if (framing_header(r.head, "transfer-encoding") == "chunked") {
        for (;;) {
            auto size_line = s.until("\r\n");
            if (!size_line) throw std::runtime_error("the connection ended inside a chunked body");
            // Chunk sizes are hexadecimal: "1e" is 30 bytes.
            std::size_t size = std::stoul(*size_line, nullptr, 16);
            r.wire_body += *size_line + "\r\n";
            // The 2 extra bytes are the line break that closes a chunk. For the final chunk of
            // size 0 they are the blank line that ends the body, so the connection is left exactly
            // at the next answer.
            auto data = s.exactly(size + 2);
            if (!data) throw std::runtime_error("the connection ended inside a chunk");
            r.wire_body += *data;
            if (size == 0) return r;
            r.body += data->substr(0, size);
        }
    }
    if (auto length = framing_header(r.head, "content-length"); !length.empty()) {
        auto data = s.exactly(std::stoul(length));
        if (!data) throw std::runtime_error("the connection ended inside the body");
        r.wire_body = r.body = *data;
        return r;
    }
    // Without a stated length only the close marks the end. A reset also ends the read, so a
    // caller that cares has to ask end_error().
    r.wire_body = r.body = s.rest();
    return r;
}

// Opens a new connection for each call and closes it on return; tests of connection reuse hold a
// PlainStream of their own.
Response get(std::uint16_t port, std::string_view target) {
    PlainStream s(port);
    s.write("GET "s + std::string(target) + " HTTP/1.1\r\nHost: peer\r\n\r\n");
    return read_response(s);
}

// Gives each answer a route named by its index, so that case i is fetched from "/i": two answers A
// and B become paths "/0" with A and "/1" with B.
std::string routes_script(const std::vector<std::string>& answers) {
    std::string routes;
    for (std::size_t i = 0; i < answers.size(); ++i)
        routes +=
            (i ? "," : "") + R"({"path":"/)"s + std::to_string(i) + R"(","answers":[)" + answers[i] + "]}";
    return R"({"routes":[)" + routes + "]}";
}

TEST(PeerAnswers, FrameTheScriptedBodies) {
    struct Case {
        std::string name, answer, head, wire_body;
    };
    // The bodies are compared as they were on the wire, so chunk boundaries count: 6 bytes in
    // pieces of 4 must come as 4 and 2. The first event is 13 + 8 + 8 + 1 = 30 bytes, hence "1e".
    // The s suffix keeps the zero byte inside a literal, which a plain C string would end at.
    const std::vector<Case> cases = {
        {"text", R"({"body":"hello"})", "HTTP/1.1 200 OK\r\nContent-Length: 5", "hello"},
        {"head and headers in order",
         R"({"status":302,"reason":"Moved","headers":[["Location","/a"],["x-b","2"]]})",
         "HTTP/1.1 302 Moved\r\nLocation: /a\r\nx-b: 2\r\nContent-Length: 0", ""},
        {"no content", R"({"status":204})", "HTTP/1.1 204 No Content", ""},
        {"chunks, chunked", R"({"chunked":true,"chunks":[{"data":"ab"},{"data":"cde","delay_ms":5}]})",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"},
        {"chunks with a length", R"({"chunks":[{"data":"ab"},{"data_b64":"AP8="}]})",
         "HTTP/1.1 200 OK\r\nContent-Length: 4", "ab\0\xff"s},
        {"chunks to the close", R"({"content_length":false,"chunks":[{"data":"ab"},{"data":"cd"}]})",
         "HTTP/1.1 200 OK", "abcd"},
        {"scripted length", R"({"headers":[["Content-Length","2"]],"body":"ab"})",
         "HTTP/1.1 200 OK\r\nContent-Length: 2", "ab"},
        {"repeat", R"({"chunked":true,"repeat":{"count":3,"data":"xy"}})",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "2\r\nxy\r\n2\r\nxy\r\n2\r\nxy\r\n0\r\n\r\n"},
        {"big", R"({"big":{"bytes":10,"chunk":4}})", "HTTP/1.1 200 OK\r\nContent-Length: 10", "xxxxxxxxxx"},
        {"big, chunked", R"({"chunked":true,"big":{"bytes":6,"chunk":4}})",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "4\r\nxxxx\r\n2\r\nxx\r\n0\r\n\r\n"},
        {"server-sent events", R"({"sse":[{"event":"delta","data":"a\nb"},{"data":"done"}]})",
         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked",
         "1e\r\nevent: delta\ndata: a\ndata: b\n\n\r\nc\r\ndata: done\n\n\r\n0\r\n\r\n"},
    };
    std::vector<std::string> answers;
    for (const auto& c : cases)
        answers.push_back(c.answer);
    auto peer = Peer::start(routes_script(answers));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto r = get(peer->port(), "/" + std::to_string(i));
        // The whole head is compared, so an additional header or a changed order fails too.
        EXPECT_EQ(r.head, cases[i].head) << cases[i].name;
        EXPECT_EQ(r.wire_body, cases[i].wire_body) << cases[i].name;
    }
}

TEST(PeerAnswers, StampEachChunkWithTheClockJustBeforeItsSend) {
    auto peer = Peer::start(
        R"({"default":{"stamp":true,"chunks":[{"data":"t={mono_ns};"},{"data":"t={mono_ns};","delay_ms":2}]}})");
    // These two readings bracket the exchange, so both stamps have to lie between them.
    std::int64_t before = mono_ns();
    auto r = get(peer->port(), "/");
    std::int64_t after = mono_ns();
    long long first = 0, second = 0;
    ASSERT_EQ(std::sscanf(r.body.c_str(), "t=%lld;t=%lld;", &first, &second), 2) << r.body;
    EXPECT_LE(before, first);
    // Strictly less, because the second chunk is held back 2 ms and gets a stamp of its own; a
    // single stamp for the whole answer would fail here.
    EXPECT_LT(first, second);
    EXPECT_LE(second, after);
    // The script does not ask for chunked framing. Plain chunks get a Content-Length, as the
    // framing test shows, but stamped ones are expected to come chunked.
    EXPECT_EQ(framing_header(r.head, "transfer-encoding"), "chunked");
}

TEST(PeerRoutes, AnswerByMethodPathAndOrder) {
    auto peer = Peer::start(R"({"routes":[
        {"method":"POST","path":"/a","answers":[{"body":"post a"}]},
        {"method":"*","path":"/a","answers":[{"body":"any a"}]},
        {"path":"/q?x=1","answers":[{"body":"q x1"}]},
        {"prefix":"/p/","answers":[{"body":"under p"}]},
        {"path":"/seq","answers":[{"body":"one"},{"status":201,"body":"two"}]}],
      "default":{"status":500,"body":"default"}})");
    struct Case {
        std::string method, target, status_line, body;
    };
    // The rows run in order against one peer, which matters for /seq: its answers are used up one
    // by one and the last one repeats. A route without a query matches any query, one with a query
    // only that query, and the prefix "/p/" does not cover "/p".
    const Case cases[] = {
        {"POST", "/a", "HTTP/1.1 200 OK", "post a"},
        {"GET", "/a", "HTTP/1.1 200 OK", "any a"},
        {"GET", "/a?z=1", "HTTP/1.1 200 OK", "any a"},
        {"GET", "/q?x=1", "HTTP/1.1 200 OK", "q x1"},
        {"GET", "/q?x=2", "HTTP/1.1 500 Internal Server Error", "default"},
        {"GET", "/p/deeper/still", "HTTP/1.1 200 OK", "under p"},
        {"GET", "/p", "HTTP/1.1 500 Internal Server Error", "default"},
        {"GET", "/seq", "HTTP/1.1 200 OK", "one"},
        {"GET", "/seq", "HTTP/1.1 201 Created", "two"},
        {"GET", "/seq", "HTTP/1.1 201 Created", "two"},
    };
    // One connection for all: keep-alive must hold across every answer.
    PlainStream s(peer->port());
    for (const auto& c : cases) {
        // Content-Length: 0 tells the peer where the POST ends, so it does not have to wait for a
        // body.
        s.write(c.method + " " + c.target + " HTTP/1.1\r\nHost: peer\r\nContent-Length: 0\r\n\r\n");
        auto r = read_response(s);
        EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), c.status_line) << c.method << " " << c.target;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
    // A HEAD answer has the length of the body but not the body: the next answer follows its head.
    s.write("HEAD /a HTTP/1.1\r\nHost: peer\r\n\r\nGET /a HTTP/1.1\r\nHost: peer\r\n\r\n");
    // Both requests went out in one write. If the HEAD answer carried a body, its bytes would be
    // taken for the start of the GET answer below.
    EXPECT_EQ(read_response(s, true).head, "HTTP/1.1 200 OK\r\nContent-Length: 5");
    EXPECT_EQ(read_response(s).body, "any a");
    auto logged = peer->requests();
    // The 2 are the HEAD and the GET sent after the table.
    ASSERT_EQ(logged.size(), std::size(cases) + 2);
    for (const auto& request : logged)
        EXPECT_EQ(request.connection, 1u);

    // Without a matching route or a "default" the peer falls back to its own 404.
    auto bare = Peer::start(R"({"routes":[]})");
    auto r = get(bare->port(), "/anything");
    EXPECT_EQ(r.head, "HTTP/1.1 404 Not Found\r\nContent-Length: 9");
    EXPECT_EQ(r.body, "not found");
}

TEST(PeerRequests, LogEachRequestWithItsHeadersAndBody) {
    auto peer = Peer::start(R"({"default":{"body":"ok"}})");
    std::int64_t before = mono_ns();
    {
        PlainStream s(peer->port());
        // The literal is split before "b" because a hex escape takes in every hex digit that
        // follows, and b is one. The body is 4 bytes, a, 0x00, 0xff and b, as its Content-Length
        // says.
        s.write(
            "POST /upload?kind=raw HTTP/1.1\r\nHost: peer\r\nX-First:  1 \r\nx-second: caf\xe9\r\n"
            "Content-Length: 4\r\n\r\na\0\xff"
            "b"s);
        EXPECT_EQ(read_response(s).body, "ok");
        s.write("GET /again HTTP/1.1\r\nHost: peer\r\n\r\n");
        EXPECT_EQ(read_response(s).body, "ok");
    }
    {
        // A client that waits for "100 Continue" before the body must get it.
        PlainStream s(peer->port());
        s.write(
            "PUT /chunked HTTP/1.1\r\nHost: peer\r\nTransfer-Encoding: chunked\r\nExpect: "
            "100-continue\r\n\r\n");
        // The body is sent only after this interim answer has been read. It consists of a head
        // alone, so until() consumes it whole and read_response then starts at the real answer.
        EXPECT_EQ(s.until("\r\n\r\n"), "HTTP/1.1 100 Continue");
        s.write("5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n");
        EXPECT_EQ(read_response(s).body, "ok");
    }
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // A request is logged before its answer is sent, and all three answers have been read, so the
    // log is complete without waiting.
    auto logged = peer->requests();
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0].method, "POST");
    EXPECT_EQ(logged[0].target, "/upload?kind=raw");
    EXPECT_EQ(logged[0].version, "HTTP/1.1");
    EXPECT_EQ(
        logged[0].headers,
        (Headers{{"Host", "peer"}, {"X-First", "1"}, {"x-second", "caf\xe9"}, {"Content-Length", "4"}}));
    // The lookup ignores case, while the header list above keeps names as sent and has the spaces
    // around the value removed.
    EXPECT_EQ(logged[0].header("x-first"), "1");
    EXPECT_EQ(logged[0].header("X-Missing"), std::nullopt);
    EXPECT_EQ(logged[0].body,
              "a\0\xff"
              "b"s);
    EXPECT_EQ(logged[1].target, "/again");
    EXPECT_EQ(logged[1].body, "");
    EXPECT_EQ(logged[2].method, "PUT");
    EXPECT_EQ(logged[2].body, "hello!");
    // The first block reused its connection for two requests; the second block opened a new one.
    EXPECT_EQ(logged[0].connection, logged[1].connection);
    EXPECT_NE(logged[1].connection, logged[2].connection);
    EXPECT_LE(before, logged[0].mono_ns);
    EXPECT_LE(logged[0].mono_ns, logged[1].mono_ns);
    EXPECT_LE(logged[1].mono_ns, logged[2].mono_ns);
}

TEST(PeerFaults, BreakOffWhereScripted) {
    // Closed is an orderly end, Reset a read failing with ECONNRESET, and Quiet a connection that
    // stays open without sending more.
    enum class End { Closed, Reset, Quiet };
    struct Case {
        std::string name, answer, received;
        End end;
    };
    // The byte limits count body bytes, not framing: with a limit of 3 inside chunks, "ab" and "c"
    // are delivered although the second size line has already promised 4.
    const std::vector<Case> cases = {
        {"close without answer", R"({"close_without_answer":true,"body":"never"})", "", End::Closed},
        {"stall before head", R"({"stall_before_head":true,"body":"never"})", "", End::Quiet},
        {"stall after head", R"({"stall_after_head":true,"body":"abcdef"})",
         "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n", End::Quiet},
        {"stall after bytes", R"({"stall_after_bytes":3,"body":"abcdef"})",
         "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc", End::Quiet},
        {"reset after bytes", R"({"reset_after_bytes":3,"body":"abcdef"})",
         "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc", End::Reset},
        {"reset inside a chunk",
         R"({"reset_after_bytes":3,"chunked":true,"chunks":[{"data":"ab"},{"data":"cdef"}]})",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n4\r\nc", End::Reset},
        {"close-delimited end", R"({"content_length":false,"body":"abc"})", "HTTP/1.1 200 OK\r\n\r\nabc",
         End::Closed},
    };
    std::vector<std::string> answers;
    for (const auto& c : cases)
        answers.push_back(c.answer);
    auto peer = Peer::start(routes_script(answers));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // Each case needs its own connection, since the previous one was broken off or is stalled.
        PlainStream s(peer->port());
        s.write("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: peer\r\n\r\n");
        // A stalled connection has no end to read up to, and rest() would throw after the limit.
        // So exactly the expected bytes are read, and then nothing more may follow.
        if (c.end == End::Quiet) {
            EXPECT_EQ(s.exactly(c.received.size()), c.received) << c.name;
            EXPECT_TRUE(s.stays_quiet()) << c.name;
        } else {
            EXPECT_EQ(s.rest(), c.received) << c.name;
            // Meaningful only after rest(), which reads up to the failure or close that sets the
            // error.
            EXPECT_EQ(s.end_error(), c.end == End::Reset ? ECONNRESET : 0) << c.name;
        }
    }
}

TEST(PeerConnections, ServeEachConnectionOnItsOwnThread) {
    auto peer = Peer::start(R"({"routes":[{"path":"/stall","answers":[{"stall_before_head":true}]}],
                                "default":{"delay_head_ms":1,"body":"meanwhile"}})");
    PlainStream stalled(peer->port());
    stalled.write("GET /stall HTTP/1.1\r\nHost: peer\r\n\r\n");
    // With a single serving thread this request would wait behind the stalled one until the
    // silence limit made it throw.
    EXPECT_EQ(get(peer->port(), "/other").body, "meanwhile");
    EXPECT_TRUE(stalled.stays_quiet());
}

TEST(PeerTls, HandshakesWithTheTestCaAndRefusesWhatItCannotVouchFor) {
    auto peer = Peer::start(R"({"default":{"body":"secure"}})", {.tls = true});
    EXPECT_EQ(peer->url("/x"), "https://localhost:" + std::to_string(peer->port()) + "/x");
    EXPECT_EQ(peer->ca_pem(), test_certificates({"localhost"}).ca_pem);
    {
        TlsStream s(peer->port(), peer->ca_pem(), "localhost");
        // ASSERT rather than EXPECT, because the request below needs a finished handshake.
        ASSERT_EQ(s.handshake(), X509_V_OK);
        s.write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_EQ(read_response(s).body, "secure");
    }

    struct Case {
        std::string name;
        PeerOptions options;
        std::string check_as;
        long verdict;
    };
    // Each refused case fails for one reason only: other.test is signed by the trusted CA but has
    // the wrong name, while the self-signed certificate has the right name but no CA behind it.
    const std::vector<Case> cases = {
        {"an IP address", {.tls = true, .tls_hosts = {"127.0.0.1"}}, "127.0.0.1", X509_V_OK},
        {"several names", {.tls = true, .tls_hosts = {"a.test", "b.test"}}, "b.test", X509_V_OK},
        {"another name",
         {.tls = true, .tls_hosts = {"other.test"}},
         "localhost",
         X509_V_ERR_HOSTNAME_MISMATCH},
        {"self-signed",
         {.tls = true, .certificate = &self_signed_certificate()},
         "localhost",
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
    };
    // One CA signs for the whole process, so the PEM obtained with the localhost certificate also
    // verifies those made for other hosts.
    const std::string trusted = test_certificates({"localhost"}).ca_pem;
    for (const auto& c : cases) {
        auto other = Peer::start(R"({"default":{"body":"x"}})", c.options);
        TlsStream s(other->port(), trusted, c.check_as);
        EXPECT_EQ(s.handshake(), c.verdict) << c.name;
    }
    // The self-signed certificate vouches for itself.
    auto self = Peer::start(R"({"default":{"body":"self"}})",
                            {.tls = true, .certificate = &self_signed_certificate()});
    // The certificate refused above is accepted once the client trusts the peer's own ca_pem(), so
    // the earlier verdict was about trust and not a damaged certificate.
    TlsStream s(self->port(), self->ca_pem(), "localhost");
    EXPECT_EQ(s.handshake(), X509_V_OK);
}

TEST(PeerAddresses, Ipv6RefusedPortAndEnd) {
    auto v6 = Peer::start(R"({"default":{"body":"six"}})", {.ipv6 = true});
    // url() puts in the slash that the path "a" lacks.
    EXPECT_EQ(v6->url("a"), "http://[::1]:" + std::to_string(v6->port()) + "/a");
    PlainStream s(v6->port(), true);
    s.write("GET / HTTP/1.1\r\nHost: peer\r\n\r\n");
    EXPECT_EQ(read_response(s).body, "six");

    auto peer = Peer::start(R"({"default":{"body":"four"}})");
    EXPECT_EQ(peer->url(), "http://127.0.0.1:" + std::to_string(peer->port()) + "/");
    std::uint16_t port = peer->port();
    // Dropping the peer ends and reaps its process, so its listening socket is gone before the
    // connection attempts below.
    peer.reset();
    // refused_port() is asked twice because a port that is already reserved has to go on refusing
    // on later calls.
    for (std::uint16_t p : {port, refused_port(), refused_port()}) {
        // Clears what earlier calls left behind, so that ECONNREFUSED can only come from this
        // attempt.
        errno = 0;
        EXPECT_EQ(connect_to(p), -1) << p;
        EXPECT_EQ(errno, ECONNREFUSED) << p;
    }
}

TEST(PeerStart, SaysWhyABadScriptWasRefused) {
    struct Case {
        std::string name, script, complaint;
    };
    const Case cases[] = {
        {"not JSON", "{routes", "http_peer: bad script"},
        {"unknown member", R"({"default":{"bodyy":"x"}})", "default: unknown members ['bodyy']"},
        {"two body sources", R"({"default":{"body":"x","sse":[]}})", "default: more than one body source"},
        {"route without answers", R"({"routes":[{"path":"/a","answers":[]}]})",
         "routes[0]: a route needs at least one answer"},
    };
    for (const auto& c : cases) {
        try {
            // A peer that starts after all is dropped at once, and the next line reports it.
            Peer::start(c.script);
            ADD_FAILURE() << c.name << ": started";
        } catch (const std::runtime_error& e) {
            // Looks for the complaint anywhere in the message, since what the peer prints may have
            // other text around it.
            EXPECT_NE(std::string(e.what()).find(c.complaint), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace velmoran::testing
