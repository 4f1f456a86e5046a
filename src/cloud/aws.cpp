/*
 * Computes an AWS Signature Version 4 from the request parts and a time, with no state between
 * calls. sign() takes one time stamp for all its parts, hashes the canonical request into the
 * string to sign, signs that with a key built by a chain of HMACs, and returns both texts along
 * with the headers. The canonical text must match, byte for byte, what the service works out from
 * the request it receives, or the signatures differ. sign_request() runs the same computation and
 * keeps just the headers.
 */
#include "cloud/aws.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/hex.h"
#include "base/sha256.h"
#include "url/form.h"

namespace velmoran::aws {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
// Sorted by name and in the same order as the header lines in sign(); adding a header means
// changing both.
constexpr std::string_view kSignedHeaders = "host;x-amz-content-sha256;x-amz-date";

using Digest = std::array<unsigned char, 32>;

Digest hmac(std::string_view key, std::string_view message) {
    Digest out{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &length);
    return out;
}

// The result points into the digest, which must outlive it; a temporary digest lasts until the end
// of the full expression.
std::string_view as_text(const Digest& digest) {
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Civil date of a day count since 1970-01-01 in the proleptic Gregorian calendar (Howard Hinnant's
// days-to-civil).
struct CivilDate {
    std::int64_t year;
    unsigned month, day;
};

// Counts from 1 March of year 0, which puts the leap day at the end of the year. Day 0 becomes
// 719468: era 4, day 135080 of it, year 369, day 306 counted from March, shifted month 10, hence 1
// January, and 369 + 1600 + 1 = 1970.
CivilDate civil_from_days(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
    const std::uint64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::uint64_t shifted_month = (5 * day_of_year + 2) / 153;
    const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// The path as the address holds it (already percent-encoded), each segment encoded once more: AWS
// signs every service but S3 over the doubly encoded path.
std::string canonical_uri(const url::Url& address) {
    // Existing escapes are encoded again: "%3A" becomes "%253A". Splitting at "/" keeps the
    // separators plain, and "/a/" gives the segments "", "a" and "", so leading and trailing
    // slashes survive.
    const std::string_view path = address.pathname();
    if (path.empty()) return "/";
    std::string out;
    out.reserve(path.size() + 16);
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        out += uri_encode(
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        out.push_back('/');
        start = slash + 1;
    }
    return out;
}

std::string canonical_query(const url::Url& address) {
    const std::optional<std::string_view> query = address.query();
    if (!query || query->empty()) return {};
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [name, value] : url::form_decode(*query))
        pairs.emplace_back(uri_encode(name), uri_encode(value));
    // Sorting must follow encoding, which can change the order: ":" is above "0" as a byte, but
    // "%3A" sorts before "0".
    std::sort(pairs.begin(), pairs.end());  // by encoded name, then encoded value, byte by byte
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        out += name;
        out.push_back('=');
        out += value;
    }
    return out;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

std::string uri_encode(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // c is unsigned, so the shift yields 0 to 15 for bytes above 0x7F too: 0xE9 gives
            // "%E9".
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0xF]);
        }
    }
    return out;
}

std::string time_stamp(std::chrono::system_clock::time_point time) {
    std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    if (seconds < 0) seconds = 0;
    const std::int64_t days = seconds / 86400;
    const std::int64_t rest = seconds % 86400;
    const CivilDate date = civil_from_days(days);
    // 1,000,000,000 seconds are 11574 days and 6400 seconds: 6400 / 3600 = 1, 106 % 60 = 46 and
    // 6400 % 60 = 40, giving "20010909T014640Z".
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", date.year, date.month, date.day, rest / 3600,
                       rest / 60 % 60, rest % 60);
}

Signing sign(std::string_view method, const url::Url& address, std::string_view payload,
             std::string_view region, std::string_view service, const Credentials& credentials,
             std::chrono::system_clock::time_point time) {
    const std::string stamp = time_stamp(time);
    const std::string_view date = std::string_view(stamp).substr(0, 8);
    const std::string payload_hash = sha256::hex_digest(payload);
    // Goes into both the string to sign and the Credential field; the two have to agree.
    const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);

    Signing out;
    // The header block ends in a newline of its own, hence the blank line before the signed names.
    // An empty query still keeps its line, and the payload hash stands both as a header and as the
    // last line.
    out.canonical_request =
        fmt::format("{}\n{}\n{}\nhost:{}\nx-amz-content-sha256:{}\nx-amz-date:{}\n\n{}\n{}", method,
                    canonical_uri(address), canonical_query(address), trim(address.hostname()), payload_hash,
                    stamp, kSignedHeaders, payload_hash);
    out.string_to_sign =
        fmt::format("{}\n{}\n{}\n{}", kAlgorithm, stamp, scope, sha256::hex_digest(out.canonical_request));

    // Each digest keys the next step as raw bytes, not hex, so the final key holds for one date,
    // region and service. The scheme fixes this order.
    const Digest k_date = hmac(fmt::format("AWS4{}", credentials.secret_access_key), date);
    const Digest k_region = hmac(as_text(k_date), region);
    const Digest k_service = hmac(as_text(k_region), service);
    const Digest k_signing = hmac(as_text(k_service), "aws4_request");
    const std::string signature = hex::encode(as_text(hmac(as_text(k_signing), out.string_to_sign)));

    out.headers.emplace_back("x-amz-date", stamp);
    out.headers.emplace_back("x-amz-content-sha256", payload_hash);
    out.headers.emplace_back("authorization",
                             fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                                         credentials.access_key_id, scope, kSignedHeaders, signature));
    return out;
}

std::vector<HeaderPair> sign_request(std::string_view method, const url::Url& address,
                                     std::string_view payload, std::string_view region,
                                     std::string_view service, const Credentials& credentials,
                                     std::chrono::system_clock::time_point time) {
    return sign(method, address, payload, region, service, credentials, time).headers;
}

}  // namespace velmoran::aws
