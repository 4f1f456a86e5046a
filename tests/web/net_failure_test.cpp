// Each network failure sentence from a real failure of the client against a local peer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "http/client.h"
#include "http/support.h"
#include "web/failure_text.h"

namespace velmoran::testing {
namespace {

// Passed to network_error_text and also put in front of every expected reason, so each check
// covers the whole sentence, not just its ending.
constexpr std::string_view kSubject = "Couldn't reach the server";

// The failure of a fetch, with a non-2xx status turned into one as callers do.
http::Failure fetch_failure(http::Client& client, const http::Request& request,
                            http::RedirectPolicy policy = {}) {
    // Runs the fetch to its end before returning. The policy is moved because the call owns its
    // copy.
    auto response = run(client.fetch(request, std::move(policy)));
    // A failure of the exchange itself goes back untouched. What follows is reached only when a
    // response head arrived.
    if (!response) return response.error();
    // Expects rather than asserts, so an unexpected 2xx is reported and the function still has a
    // failure to return for the text comparison.
    EXPECT_FALSE(response->head.success()) << "the exchange was meant to fail";
    return http::status_failure(response->head);
}

http::Request pinned(const Peer& peer) {
    http::Request request;
    request.url = peer.url("/");
    request.pins = {{"localhost", peer.port(), "127.0.0.1"}};
    return request;
}

// One row per failure. The function runs only when the loop reaches its row, so no exchange starts
// while the table is built.
struct Case {
    std::string_view name;
    std::function<http::Failure()> fail;
    // What must follow the subject, with its own leading colon or full stop. The 503 row gives
    // "Couldn't reach the server" + ". Try again in a moment."
    std::string_view reason;
};

TEST_F(HttpTest, EveryFailureSentenceComesFromARealFailure) {
    // Sends 4 of the 16 body bytes and then goes silent, so the head arrives and the failure falls
    // in the body.
    auto stalls = Peer::start(R"({"default":{"body":"0123456789abcdef","stall_after_bytes":4}})");
    auto resets =
        Peer::start(R"({"default":{"body":")" + std::string(4096, 'r') + R"(","reset_after_bytes":100}})");
    // The default reply also answers /again, so each hop leads to another redirect and only the
    // limit of 5 hops ends the chain.
    auto loops = Peer::start(R"({"default":{"status":302,"headers":[["Location","/again"]]}})");
    auto unavailable = Peer::start(R"({"default":{"status":503,"body":"busy"}})");
    PeerOptions self_signed;
    self_signed.tls = true;
    self_signed.certificate = &self_signed_certificate();
    auto untrusted = Peer::start(R"({"default":{"body":"never read"}})", self_signed);

    // The short silence limit has its own client, so the other cases aren't held to 150 ms.
    http::ClientOptions quick;
    quick.read_silence = http::Millis(150);
    auto impatient = client(quick);
    auto http = client();

    // The functions capture the peers and clients by reference, so those must stay alive until the
    // loop below is done. The name that cannot resolve has a label of 64 letters, one over DNS's
    // limit of 63, so it fails with or without a network.
    const Case cases[] = {
        {"stall past the read-silence limit",
         [&] { return fetch_failure(*impatient, get(stalls->url("/"))); },
         ": it took too long to answer. Try again; if it keeps happening, check the connection (or the "
         "server's "
         "address)."},
        {"an address that does not parse", [&] { return fetch_failure(*http, get("http://exa mple.com/")); },
         ": the address isn't valid."},
        {"a redirect loop",
         [&] { return fetch_failure(*http, get(loops->url("/start")), {.max_hops = 5, .allow = {}}); },
         ": the site keeps redirecting."},
        {"a self-signed certificate", [&] { return fetch_failure(*http, pinned(*untrusted)); },
         ": the site's security certificate couldn't be checked."},
        {"a refused port",
         [&] {
             return fetch_failure(*http, get("http://127.0.0.1:" + std::to_string(refused_port()) + "/"));
         },
         ": the server refused the connection (is it running?)."},
        {"a reset in the middle of the body", [&] { return fetch_failure(*http, get(resets->url("/"))); },
         ": the connection was interrupted. Try again."},
        {"a name that cannot resolve",
         [&] { return fetch_failure(*http, get("http://" + std::string(64, 'a') + ".example/")); },
         ". Check your internet connection and try again."},
        {"a status turned into a failure", [&] { return fetch_failure(*http, get(unavailable->url("/"))); },
         ". Try again in a moment."},
    };
    for (const auto& c : cases) {
        const http::Failure failure = c.fail();
        EXPECT_EQ(web::network_error_text(kSubject, failure), std::string(kSubject) + std::string(c.reason))
            << c.name << " (" << failure.detail << ")";
    }
    // Checked after the loop, once the certificate case has tried its connection.
    EXPECT_TRUE(untrusted->requests().empty()) << "no request crosses an unchecked connection";
}

struct RefusalCase {
    std::string_view name;
    http::Header header;
    std::string method = "GET";
};

TEST_F(HttpTest, RefusesHeadersThatWouldSplitTheRequestBeforeSendingAnything) {
    auto peer = Peer::start(R"({"default":{"body":"ok"}})");
    // Every value contains s3cr3t, so the search for it in the error text means something in each
    // row. The NUL row gives its length, 6 + 1 + 1 = 8, because a plain literal would end at the
    // NUL. In the last row the header is fine and only the method is at fault.
    const RefusalCase cases[] = {
        {"CR LF in a value", {"X-Note", "s3cr3t\r\nX-Injected: 1"}},
        {"LF alone in a value", {"X-Note", "s3cr3t\nb"}},
        {"CR alone in a sensitive value", {"Authorization", "Bearer s3cr3t\rb", true}},
        {"NUL in a value", {"X-Note", std::string("s3cr3t\0b", 8)}},
        {"a blank in a name", {"X Note", "s3cr3t"}},
        {"a colon in a name", {"X-Note:", "s3cr3t"}},
        {"a method that is no token", {"X-Note", "s3cr3t"}, "GET /x"},
    };
    auto http = client();
    for (const auto& c : cases) {
        http::Request request = get(peer->url("/"));
        request.method = c.method;
        request.headers = {c.header};
        auto response = run(http->fetch(request));
        // Asserts, because the next lines read the error, which exists only when the fetch failed.
        ASSERT_FALSE(response) << c.name;
        EXPECT_EQ(response.error().kind, http::FailureKind::Build) << c.name;
        EXPECT_EQ(response.error().detail.find("s3cr3t"), std::string::npos)
            << c.name << ": the value stays out";
    }
    EXPECT_TRUE(peer->requests().empty());
}

}  // namespace
}  // namespace velmoran::testing
