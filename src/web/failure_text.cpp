#include "web/failure_text.h"

#include <curl/curl.h>

#include <cerrno>

#include "http/codes.h"

namespace velmoran::web {

namespace {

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

// The reasons are tried in this order and the first that holds wins, so that a time-out during the TLS
// handshake reads as a time-out and a refused connection not as being offline. The failure's codes
// and phase decide, never the wording of libcurl's message.
std::string_view reason(const http::Failure& failure) {
    using http::FailureKind;
    const int code = failure.curl_code;
    if (failure.timed_out || code == CURLE_OPERATION_TIMEDOUT) return kTimedOut;
    if (failure.kind == FailureKind::Build || code == CURLE_URL_MALFORMAT ||
        code == CURLE_UNSUPPORTED_PROTOCOL)
        return kBadAddress;
    if (failure.kind == FailureKind::Redirect) return kRedirectLoop;
    if (failure.certificate || http::detail::is_tls_code(code)) return kCertificate;
    if (failure.refused || (code == CURLE_COULDNT_CONNECT && failure.os_errno == ECONNREFUSED))
        return kRefused;
    if (failure.kind == FailureKind::Body || failure.kind == FailureKind::Decode) return kInterrupted;
    if (failure.connect_failure || failure.kind == FailureKind::Send) return kOffline;
    return kOther;
}

}  // namespace

std::string network_error_text(std::string_view subject, const http::Failure& failure) {
    std::string_view ending = reason(failure);
    std::string sentence;
    sentence.reserve(subject.size() + ending.size());
    sentence.append(subject);
    sentence.append(ending);
    return sentence;
}

std::string body_error_text(std::string_view subject, const http::Transfer& transfer) {
    if (auto failure = transfer.failure()) return network_error_text(subject, *failure);
    http::Failure fallback;
    fallback.kind = http::FailureKind::Body;
    fallback.after_head = true;
    return network_error_text(subject, fallback);
}

}  // namespace velmoran::web
