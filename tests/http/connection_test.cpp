// TLS with the tests' own CA, proxies, pausing for a slow reader, and text by the answer's charset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "http/client.h"
#include "http/support.h"

namespace velmoran::testing {
namespace {

TEST_F(HttpTest, TrustsTheExtraCertificateBesideTheSystemOnes) {
    PeerOptions tls;
    tls.tls = true;
    auto peer = Peer::start(R"({"default":{"body":"secure"}})", tls);
    http::Request request = get(peer->url("/"));
    request.pins = {{"localhost", peer->port(), "127.0.0.1"}};

    http::ClientOptions trusting;
    trusting.extra_ca_pem = peer->ca_pem();
    auto response = run(client(trusting)->fetch(request));
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->body, "secure");

    auto refused = run(client()->fetch(request));
    ASSERT_FALSE(refused) << "without the extra CA the same peer is not trusted";
    EXPECT_TRUE(refused.error().certificate);
}

// Clients that trust only the system's certificates share their connections: a client made for one
// exchange (a probe, a token request) does not pay for a connection of its own. One that trusts extra
// certificates keeps its connections to itself, both ways.
TEST_F(HttpTest, ClientsShareConnectionsUnlessTheyTrustExtraCertificates) {
    PeerOptions tls;
    tls.tls = true;
    auto plain = Peer::start(R"({"default":{"body":"one"}})");
    auto secure = Peer::start(R"({"default":{"body":"secure"}})", tls);
    http::Request over_tls = get(secure->url("/"));
    over_tls.pins = {{"localhost", secure->port(), "127.0.0.1"}};
    http::ClientOptions trusting;
    trusting.extra_ca_pem = secure->ca_pem();

    for (int i = 0; i < 3; ++i) {
        auto response = run(client()->fetch(get(plain->url("/"))));
        ASSERT_TRUE(response) << response.error().detail;
        EXPECT_EQ(response->body, "one");
    }
    auto first = client();
    auto trusted = client(trusting);
    auto secured = run(trusted->fetch(over_tls));
    ASSERT_TRUE(secured) << secured.error().detail;
    // The trusting client is still alive and its connection open: the other one must not get it.
    auto refused = run(first->fetch(over_tls));
    ASSERT_FALSE(refused) << "a connection to a server only the extra CA vouches for was lent out";
    EXPECT_TRUE(refused.error().certificate);
    auto again = run(client(trusting)->fetch(over_tls));
    ASSERT_TRUE(again) << again.error().detail;

    auto requests = plain->requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests)
        EXPECT_EQ(request.connection, requests[0].connection) << "each client made a connection of its own";
    auto secured_requests = secure->requests();
    ASSERT_EQ(secured_requests.size(), 2u);
    EXPECT_NE(secured_requests[0].connection, secured_requests[1].connection)
        << "two trusting clients shared a connection";
}

TEST_F(HttpTest, RefusesExtraCertificatesThatAreNotPem) {
    http::ClientOptions options;
    options.extra_ca_pem = "not a certificate";
    EXPECT_FALSE(http::Client::create(options));
}

TEST_F(HttpTest, GoesThroughTheProxyExceptForLoopback) {
    auto proxy = Peer::start(R"({"default":{"body":"via proxy"}})");
    auto direct = Peer::start(R"({"default":{"body":"direct"}})");
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy->port())).c_str(), 1);
    auto http = client();

    http::Request named = get("http://service.example:" + std::to_string(direct->port()) + "/named");
    named.pins = {{"service.example", direct->port(), "127.0.0.1"}};
    auto through = run(http->fetch(named));
    ASSERT_TRUE(through) << through.error().detail;
    EXPECT_EQ(through->body, "via proxy");
    auto proxied = proxy->requests();
    ASSERT_EQ(proxied.size(), 1u);
    EXPECT_EQ(proxied[0].target, "http://service.example:" + std::to_string(direct->port()) + "/named");

    auto loopback = run(http->fetch(get(direct->url("/loopback"))));
    ASSERT_TRUE(loopback) << loopback.error().detail;
    EXPECT_EQ(loopback->body, "direct");
    EXPECT_EQ(proxy->requests().size(), 1u) << "loopback never goes through the proxy";

    http::ClientOptions no_proxy;
    no_proxy.use_system_proxy = false;
    auto straight = run(client(no_proxy)->fetch(named));
    ASSERT_TRUE(straight) << straight.error().detail;
    EXPECT_EQ(straight->body, "direct") << "the pin holds once no proxy is in the way";
}

TEST_F(HttpTest, ASlowReaderPausesTheTransferAndStillGetsEveryByte) {
    constexpr std::size_t kBody = 16u << 20;
    constexpr std::size_t kLimit = 256u << 10;
    auto peer =
        Peer::start(R"({"default":{"big":{"bytes":)" + std::to_string(kBody) + R"(,"chunk":65536}}})");
    http::ClientOptions options;
    options.max_buffered_bytes = kLimit;
    auto transfer = open_transfer(*client(options), get(peer->url("/")));
    ASSERT_TRUE(transfer) << transfer.error().detail;
    std::size_t received = 0, most_waiting = 0, chunks = 0;
    bool all_x = true;
    for (;;) {
        most_waiting = std::max(most_waiting, (*transfer)->body().buffered_bytes());
        auto item = (*transfer)->body().pop();
        auto* chunk = std::get_if<ByteChunk>(&item);
        if (!chunk) {
            EXPECT_TRUE(std::holds_alternative<StreamEnd>(item));
            break;
        }
        received += chunk->bytes.size();
        all_x = all_x && chunk->bytes.find_first_not_of('x') == std::string::npos;
        // Reading slower than the peer writes, so the buffer would fill without the pause.
        if (++chunks % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(received, kBody);
    EXPECT_TRUE(all_x);
    // At most one piece of libcurl's past the limit: it is checked before each piece is queued.
    EXPECT_LE(most_waiting, kLimit + (64u << 10));
}

TEST_F(HttpTest, ReadsAnIsoLatinBodyAsText) {
    // "Grüße à bientôt" in ISO-8859-1: each of ü, ß, à and ô one byte.
    auto peer = Peer::start(R"({"default":{"headers":[["Content-Type","text/plain; charset=ISO-8859-1"]],
        "body_b64":"R3L832Ug4CBiaWVudPR0"}})");
    auto response = run(client()->fetch(get(peer->url("/"))));
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->text(),
              "Gr\xc3\xbc\xc3\x9f"
              "e \xc3\xa0 bient\xc3\xb4t");
}

}  // namespace
}  // namespace velmoran::testing
