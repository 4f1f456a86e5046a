// The page check's file server over real loopback connections, on a runtime with a manual clock.
#include "projects/page_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "framework/clock.h"
#include "framework/runtime.h"
#include "http/listen.h"
#include "oauth/support.h"
#include "support/files.h"

namespace velmoran::project_apps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using oauth::testing::Browser;
using test::write_file;

// Runs the accept loop on a real loopback port for each test, sends it raw request text and
// compares the reply byte for byte with what this helper builds, or with kPageRefusal. SetUp lays
// out the folder, binds a port and spawns the loop; TearDown aborts the loop, then stops the
// runtime. The runtime sleeps on a manual clock shared with the tests, so the limit on a slow head
// passes only when a test advances it, after waiting for the server to sleep. The order and
// spelling of the headers are part of what is expected.
std::string ok(std::string_view type, std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + std::string(body);
}

// A served folder "site" inside a temporary folder that also holds a file outside it.
class PageServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path site = dir_ / "site";
        fs::create_directories(site / "dir");
        fs::create_directories(site / "empty");
        fs::create_directories(site / "a");
        fs::create_directories(site / ".git");
        fs::create_directories(site / "keys");
        write_file(site / "index.html", "<p>home</p>");
        write_file(site / "app.js", "let a = 1;");
        write_file(site / "a b.html", "spaced");
        write_file(site / "dir" / "index.html", "in dir");
        // The same name is in "a" with another body, so the reply shows which folder a target was
        // resolved against. The two secret.txt files do the same for the folder's edge.
        write_file(site / "b.html", "top b");
        write_file(site / "a" / "b.html", "nested b");
        write_file(site / "secret.txt", "inside");
        write_file(dir_ / "secret.txt", "outside");
        write_file(site / ".git" / "config", "[core]");
        write_file(site / ".env", "KEY=1");
        write_file(site / "keys" / "server.pem", "-----BEGIN");
        write_file(site / "Data.JSON", "{}");
        write_file(site / "Makefile", "all:");
        // The name is one that would be served, so only where the link leads can be the reason for
        // a refusal.
        fs::create_symlink(dir_ / "secret.txt", site / "out.html");
        // Later tests add their files through this resolved path, the same one the server is
        // given.
        folder_ = fs::canonical(site);

        boost::asio::ip::tcp::acceptor listener(runtime_.executor());
        // Port 0 lets the system pick a free port, so tests running side by side don't collide.
        // The call returns an error, hence the check for false.
        ASSERT_FALSE(http::listen_on(listener, {boost::asio::ip::address_v4::loopback(), 0}));
        // Has to be read before the listener is moved into the server task.
        port_ = listener.local_endpoint().port();
        server_ = runtime_.spawn_abortable(page_server_accept(runtime_, std::move(listener), folder_));
    }
    // Where a test has already aborted the server itself, this is a second abort of the same
    // handle.
    void TearDown() override {
        server_.abort();
        runtime_.stop();
    }

    // Reads until the server closes, so it relies on each connection being closed after one
    // answer. The text for a failed connection equals no reply, which makes the comparison fail
    // with a readable cause.
    std::string fetch(std::string_view request) {
        auto client = Browser::connect(port_);
        if (client.connect_error()) return "[connect failed]";
        client.send(request);
        return client.read_to_end();
    }
    // The target goes out exactly as given, so dots and escapes reach the server unresolved.
    std::string get(std::string_view target, std::string_view method = "GET") {
        return fetch(std::string(method) + " " + std::string(target) +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }

    // Declared first and so destroyed last: the files outlive the runtime whose tasks read them.
    testing::TempDir dir_;
    fs::path folder_;
    // Must stand before runtime_, whose initializer uses it.
    std::shared_ptr<framework::ManualClock> clock_ = std::make_shared<framework::ManualClock>();
    framework::Runtime runtime_{{.workers = 3, .clock = clock_}};
    framework::TaskHandle server_;
    std::uint16_t port_ = 0;
};

TEST_F(PageServerTest, ServesFilesInsideTheFolderAndRefusesTheRest) {
    const std::string html = "text/html; charset=utf-8";
    const std::string refusal(kPageRefusal);
    struct Case {
        std::string_view target;
        std::string expected;
    };
    // Dot segments stop at the served folder: "/../secret.txt" and its "%2e%2e" spelling give the
    // inner file, "inside". With the slashes escaped as well, the climb is refused. A target
    // without a leading slash loses its first segment, so "a/b.html" answers "top b" and
    // "/a/b.html" "nested b". A folder is answered by its index.html, with or without the final
    // slash, and refused when it has none.
    const Case cases[] = {
        {"/", ok(html, "<p>home</p>")},
        {"/index.html", ok(html, "<p>home</p>")},
        {"/app.js?v=3#top", ok("text/javascript; charset=utf-8", "let a = 1;")},
        {"/a%20b.html", ok(html, "spaced")},
        {"/dir/", ok(html, "in dir")},
        {"/dir", ok(html, "in dir")},
        {"/dir%2Findex.html", ok(html, "in dir")},
        {"a/b.html", ok(html, "top b")},
        {"/a/b.html", ok(html, "nested b")},
        {"/../secret.txt", ok("text/plain; charset=utf-8", "inside")},
        {"/%2e%2e/secret.txt", ok("text/plain; charset=utf-8", "inside")},
        {"/Data.JSON", ok("application/json", "{}")},
        {"/Makefile", ok("application/octet-stream", "all:")},
        {"/empty/", refusal},
        {"/missing.png", refusal},
        {"/..%2F..%2Fsecret.txt", refusal},
        {"/.git/config", refusal},
        {"/.GIT/config", refusal},
        {"/.env", refusal},
        {"/keys/server.pem", refusal},
        {"/out.html", refusal},
        {"/.env%00.html", refusal},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get(c.target), c.expected) << c.target;
    // The rows above compare the reply with this same constant, so they wouldn't notice a change
    // in it; the length would.
    EXPECT_EQ(kPageRefusal.size(), 99u);
}

TEST_F(PageServerTest, AnswersHeadWithoutBodyAndRefusesOtherMethods) {
    const std::string whole = ok("text/html; charset=utf-8", "<p>home</p>");
    // The body "<p>home</p>" is 11 bytes long. HEAD leaves it out but still announces
    // Content-Length: 11.
    EXPECT_EQ(get("/index.html", "HEAD"), whole.substr(0, whole.size() - 11));
    EXPECT_EQ(get("/index.html", "POST"), kPageRefusal);
    // Method names are case-sensitive in HTTP, so the lower-case one is refused.
    EXPECT_EQ(get("/index.html", "get"), kPageRefusal);
    // A request line of one word asks for "/".
    EXPECT_EQ(fetch("GET\r\n\r\n"), ok("text/html; charset=utf-8", "<p>home</p>"));
}

TEST_F(PageServerTest, ServesUpTo50MebibytesAndRefusesOneByteMore) {
    for (auto [name, size] :
         {std::pair{"limit.bin", kMaxServedBytes}, std::pair{"over.bin", kMaxServedBytes + 1}}) {
        const fs::path path = folder_ / name;
        // resize_file needs an existing file. It then sets the length without the test having to
        // write 50 MiB.
        write_file(path, "");
        fs::resize_file(path, size);
    }
    const std::string served = get("/limit.bin");
    // The length is written out, 50 * 1024 * 1024 = 52428800, so a change of kMaxServedBytes fails
    // here instead of moving the expectation along.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 52428800\r\n"
        "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(served.size(), head.size() + kMaxServedBytes);
    // Only the head is compared, which keeps a failure from printing the whole body.
    EXPECT_EQ(served.substr(0, head.size()), head);
    EXPECT_EQ(get("/over.bin"), kPageRefusal);
}

// A small file whose bytes the system holds in memory is read at once; one the disk still has to read,
// and one past the size read that way, go through the blocking pool. All three come out whole.
TEST_F(PageServerTest, ServesFilesWhetherCachedOrNotAndOfEverySize) {
    // The letters repeat every 26 bytes, and i / 251 shifts them by one each 251 bytes, so a
    // misplaced block is likely to show. Byte 0 is "a" and byte 1 "h"; byte 251 is "q", where
    // without the shift it would be "p".
    auto pattern = [](std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        return bytes;
    };
    // 300 * 1024 + 7 is 307207 bytes, an odd length that leaves a partial block at the end of a
    // read in round sizes.
    const std::string cold = pattern(5000), large = pattern(300 * 1024 + 7);
    write_file(folder_ / "cold.txt", cold);
    write_file(folder_ / "large.txt", large);
    {
        // Written out and dropped from memory, as far as the system lets a test do that.
        const int fd = ::open((folder_ / "cold.txt").c_str(), O_RDONLY | O_CLOEXEC);
        // The sync below has to come before the advice, since the system drops only pages that are
        // already written to disk.
        ASSERT_GE(fd, 0);
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
    const std::string text = "text/plain; charset=utf-8";
    EXPECT_EQ(get("/cold.txt"), ok(text, cold));
    EXPECT_EQ(get("/large.txt"), ok(text, large));
    EXPECT_EQ(get("/app.js"), ok("text/javascript; charset=utf-8", "let a = 1;"));
    // The expected text is the full reply less its last 5000 bytes, so the length header still
    // says 5000.
    EXPECT_EQ(get("/cold.txt", "HEAD"), ok(text, cold).substr(0, ok(text, cold).size() - cold.size()));
}

TEST_F(PageServerTest, AnswersAnOverlongHeadFromItsFirstLine) {
    // No blank line ever ends this head and the clock stands still, so an answer can come only if
    // the server stops collecting at some size and goes by the line it has.
    std::string request = "GET /app.js HTTP/1.1\r\nX-Filler: " + std::string(20'000, 'a');
    EXPECT_EQ(fetch(request), ok("text/javascript; charset=utf-8", "let a = 1;"));
}

TEST_F(PageServerTest, ClosesASilentClientUnansweredAfterTheHeadLimit) {
    auto silent = Browser::connect(port_);
    ASSERT_EQ(silent.connect_error(), 0);
    // Without the blank line the head is unfinished and the server keeps waiting.
    silent.send("GET /index.html HTTP/1.1\r\n");
    // The clock may move only once the server sleeps on the limit. Advanced earlier, the time
    // would pass before the deadline was set, and the connection would stay open.
    ASSERT_TRUE(clock_->wait_for_sleep(kPageHeadLimit, oauth::testing::kHangLimit));
    // Others are served meanwhile; bytes that dribble in do not renew the limit.
    EXPECT_EQ(get("/app.js"), ok("text/javascript; charset=utf-8", "let a = 1;"));
    // The two steps add up to exactly the limit, with the new bytes sent one second before it. Had
    // they renewed it, the last second would not be enough.
    clock_->advance(kPageHeadLimit - 1s);
    silent.send("Host: 127.0.0.1\r\n");
    clock_->advance(1s);
    // Closed without an answer (reset, as the dribbled bytes were never read).
    const std::string got = silent.read_to_end();
    EXPECT_TRUE(got.empty() || got == "[reset]") << got;
}

// A head that comes in pieces: what came first is kept for the rest, which arrives while the server
// waits under the head limit.
TEST_F(PageServerTest, AnswersAHeadThatArrivesInPieces) {
    auto slow = Browser::connect(port_);
    ASSERT_EQ(slow.connect_error(), 0);
    // The cut falls between the carriage return and the line feed, so the end of the head is found
    // only if the search covers the joined bytes and not each piece alone.
    slow.send("GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r");
    // Without this wait both pieces could arrive together and be read as one.
    ASSERT_TRUE(clock_->wait_for_sleep(kPageHeadLimit, oauth::testing::kHangLimit));
    slow.send("\n\r\n");
    EXPECT_EQ(slow.read_to_end(), ok("text/javascript; charset=utf-8", "let a = 1;"));
}

TEST_F(PageServerTest, PeerClosingBeforeTheHeadGetsNoAnswer) {
    auto client = Browser::connect(port_);
    client.send("GET / HTTP/1.1\r\n");
    // Closes the sending side alone, so the client can still read and an empty result means that
    // nothing was sent.
    client.close_sending();
    EXPECT_EQ(client.read_to_end(), "");
}

TEST_F(PageServerTest, StoppingTheServerClosesTheListener) {
    server_.abort();
    bool refused = false;
    // The abort takes effect on the runtime's own threads, so the port may still accept for a
    // moment. The loop allows 200 tries 10 ms apart, about two seconds, and counts only a refused
    // connection as success.
    for (int i = 0; i < 200 && !refused; ++i) {
        refused = Browser::connect(port_).connect_error() == ECONNREFUSED;
        if (!refused) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused);
}

TEST(PageContentType, ChoosesByTheLowerCasedExtension) {
    // Only the last extension of the last component counts: "a.tar.gz" goes by "gz", and the dot
    // in "dir.d" is ignored. A leading dot starts no extension, so ".htaccess" has none. Unknown,
    // empty and non-UTF-8 extensions fall back to the general binary type.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a.html", "text/html; charset=utf-8"},
        {"A.HTM", "text/html; charset=utf-8"},
        {"x.mjs", "text/javascript; charset=utf-8"},
        {"x.cjs", "text/javascript; charset=utf-8"},
        {"s.css", "text/css; charset=utf-8"},
        {"m.map", "application/json"},
        {"i.svg", "image/svg+xml"},
        {"p.PNG", "image/png"},
        {"p.jpeg", "image/jpeg"},
        {"p.jpg", "image/jpeg"},
        {"g.gif", "image/gif"},
        {"w.webp", "image/webp"},
        {"f.ico", "image/x-icon"},
        {"f.woff", "font/woff"},
        {"f.woff2", "font/woff2"},
        {"m.wasm", "application/wasm"},
        {"r.md", "text/plain; charset=utf-8"},
        {"r.txt", "text/plain; charset=utf-8"},
        {"v.mp4", "video/mp4"},
        {"a.mp3", "audio/mpeg"},
        {"dir.d/Makefile", "application/octet-stream"},
        {".htaccess", "application/octet-stream"},
        {"a.tar.gz", "application/octet-stream"},
        {"x.\xff", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(content_type_for(name), type) << name;
}

}  // namespace
}  // namespace velmoran::project_apps
