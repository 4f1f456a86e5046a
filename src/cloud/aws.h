// aws.h: AWS Signature Version 4 ("AWS4-HMAC-SHA256") for requests to the Bedrock runtime.
//
// The signer is a pure computation over the request and the clock reading it is handed: it sends
// nothing and cannot fail. It signs exactly three headers (host, x-amz-content-sha256, x-amz-date) and
// returns the last two plus the authorization line; the HTTP client writes the host from the address.
#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "url/url.h"

namespace velmoran::aws {

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
};

using HeaderPair = std::pair<std::string, std::string>;

// Every byte other than an ASCII letter, digit, "-", ".", "_" or "~" ("/" and ":" included) becomes
// "%XX" with upper-case hex digits. The canonical forms use it, and so does the Bedrock chat address
// for the model id, which must stand there as one path segment.
std::string uri_encode(std::string_view bytes);

// The request time stamp "YYYYMMDDTHHMMSSZ" in UTC; a time before 1970 counts as the epoch.
std::string time_stamp(std::chrono::system_clock::time_point time);

// Everything the signature is made of, for callers that want to see why a signature differs.
struct Signing {
    std::string canonical_request;
    std::string string_to_sign;
    // ("x-amz-date", stamp), ("x-amz-content-sha256", payload hash), ("authorization", line).
    std::vector<HeaderPair> headers;
};

Signing sign(std::string_view method, const url::Url& address, std::string_view payload,
             std::string_view region, std::string_view service, const Credentials& credentials,
             std::chrono::system_clock::time_point time);

// The three headers to add to the request, in the order given.
std::vector<HeaderPair> sign_request(std::string_view method, const url::Url& address,
                                     std::string_view payload, std::string_view region,
                                     std::string_view service, const Credentials& credentials,
                                     std::chrono::system_clock::time_point time);

}  // namespace velmoran::aws
