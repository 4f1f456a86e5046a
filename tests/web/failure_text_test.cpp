/*
 * Checks how a failed request turns into the sentence a user reads: the caller's lead-in followed
 * by one of eight fixed endings. A helper builds a failure from a kind and a curl code, the first
 * test adds flags and system error codes to some of them, and a table pairs each failure with its
 * ending. Several conditions can hold at once, so some rows exist to fix which one wins. The
 * second test keeps the failure's free text from steering the choice or reaching the sentence.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "http/client.h"
#include "web/failure_text.h"

namespace velmoran {
namespace {

using http::Failure;
using http::FailureKind;

// The endings are joined straight to the lead-in, so each brings its own punctuation: a colon
// where a cause is named, a full stop where only advice follows.
constexpr std::string_view kTimedOut =
    ": it took too long to answer. Try again; if it keeps happening, check the connection (or the server's "
    "address).";
constexpr std::string_view kBadAddress = ": the address isn't valid.";
constexpr std::string_view kRedirectLoop = ": the site keeps redirecting.";
constexpr std::string_view kCertificate = ": the site's security certificate couldn't be checked.";
constexpr std::string_view kRefused = ": the server refused the connection (is it running?).";
constexpr std::string_view kInterrupted = ": the connection was interrupted. Try again.";
constexpr std::string_view kOffline = ". Check your internet connection and try again.";
constexpr std::string_view kOther = ". Try again in a moment.";

// A curl_code of 0 is CURLE_OK: libcurl reported no error, and the ending has to follow from the
// kind and the flags.
Failure failure(FailureKind kind, int curl_code = 0) {
    Failure f;
    f.kind = kind;
    f.curl_code = curl_code;
    return f;
}

struct Case {
    std::string_view name;
    Failure failure;
    std::string_view reason;
};

TEST(NetErrorText, PicksTheFirstReasonThatHolds) {
    auto timed_out_handshake = failure(FailureKind::Send, CURLE_OPERATION_TIMEDOUT);
    timed_out_handshake.certificate = true;
    timed_out_handshake.connect_failure = true;
    // Here only the flag tells of the time-out, as there is no curl code. Without it, a body
    // failure after the head would be a candidate for the interrupted ending.
    auto own_silence_timer = failure(FailureKind::Body);
    own_silence_timer.timed_out = true;
    own_silence_timer.after_head = true;
    // This failure and the next share the curl code, the kind and connect_failure; only os_errno
    // separates a server that refused from a network that can't be reached.
    auto refused = failure(FailureKind::Send, CURLE_COULDNT_CONNECT);
    refused.os_errno = ECONNREFUSED;
    refused.connect_failure = true;
    auto unreachable = failure(FailureKind::Send, CURLE_COULDNT_CONNECT);
    unreachable.os_errno = ENETUNREACH;
    unreachable.connect_failure = true;
    auto resolve = failure(FailureKind::Send, CURLE_COULDNT_RESOLVE_HOST);
    resolve.connect_failure = true;
    auto status = failure(FailureKind::Status);
    status.status = 503;
    auto redirect_with_timeout = failure(FailureKind::Redirect);
    redirect_with_timeout.timed_out = true;
    auto tls_after_head = failure(FailureKind::Body, CURLE_SSL_CONNECT_ERROR);
    tls_after_head.after_head = true;
    auto bad_encoding = failure(FailureKind::Decode, CURLE_BAD_CONTENT_ENCODING);
    bad_encoding.after_head = true;

    // The rows depend on kind and code together: CURLE_RECV_ERROR counts as an interruption when
    // it comes as Body, but points to the connection when it comes as Send. A time-out comes first
    // of all, before the certificate and the redirect, and a TLS code still means the certificate
    // once the head has arrived.
    const Case cases[] = {
        {"time-out in the handshake wins over the certificate", timed_out_handshake, kTimedOut},
        {"our own read-silence timer", own_silence_timer, kTimedOut},
        {"time-out wins over a redirect", redirect_with_timeout, kTimedOut},
        {"refused header value", failure(FailureKind::Build), kBadAddress},
        {"libcurl's malformed address", failure(FailureKind::Send, CURLE_URL_MALFORMAT), kBadAddress},
        {"unsupported scheme", failure(FailureKind::Send, CURLE_UNSUPPORTED_PROTOCOL), kBadAddress},
        {"too many redirects", failure(FailureKind::Redirect), kRedirectLoop},
        {"untrusted certificate", failure(FailureKind::Send, CURLE_PEER_FAILED_VERIFICATION), kCertificate},
        {"handshake failure", failure(FailureKind::Send, CURLE_SSL_CONNECT_ERROR), kCertificate},
        {"a TLS error after the head is still a TLS error", tls_after_head, kCertificate},
        {"refused connection", refused, kRefused},
        {"connection reset mid-body", failure(FailureKind::Body, CURLE_RECV_ERROR), kInterrupted},
        {"body shorter than announced", failure(FailureKind::Body, CURLE_PARTIAL_FILE), kInterrupted},
        {"bad content encoding", bad_encoding, kInterrupted},
        {"unresolvable name", resolve, kOffline},
        {"unreachable network", unreachable, kOffline},
        {"send error", failure(FailureKind::Send, CURLE_SEND_ERROR), kOffline},
        {"empty answer", failure(FailureKind::Send, CURLE_GOT_NOTHING), kOffline},
        {"receive error before the head", failure(FailureKind::Send, CURLE_RECV_ERROR), kOffline},
        {"sending, without any code", failure(FailureKind::Send), kOffline},
        {"status turned into a failure", status, kOther},
        {"upgrade that did not happen", failure(FailureKind::Upgrade), kOther},
        {"cancelled", failure(FailureKind::Cancelled), kOther},
    };
    for (const auto& c : cases)
        EXPECT_EQ(web::network_error_text("Couldn't reach the server", c.failure),
                  std::string("Couldn't reach the server") + std::string(c.reason))
            << c.name;
}

TEST(NetErrorText, NeverShowsTheFailuresOwnWordsOrAddress) {
    // The detail speaks of certificates and refusals; only the codes may decide, and the text stays out.
    auto f = failure(FailureKind::Send, CURLE_GOT_NOTHING);
    f.detail = "SSL certificate refused by https://secret.example/?key=abc";
    EXPECT_EQ(web::network_error_text("The answer was cut off", f),
              "The answer was cut off. Check your internet connection and try again.");
    // An empty lead-in gets no special treatment; the ending then stands alone, full stop
    // included.
    EXPECT_EQ(web::network_error_text("", failure(FailureKind::Status)), ". Try again in a moment.");
}

}  // namespace
}  // namespace velmoran
