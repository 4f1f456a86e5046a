// host.cpp: the host parser (domains through IDNA, IPv4 in every browser form, IPv6, opaque hosts)
// and the host serialiser.
#include <unicode/uidna.h>

#include <climits>
#include <cstdint>
#include <optional>

#include "base/percent.h"
#include "base/utf8.h"
#include "url/form.h"
#include "url/record.h"
#include "url/url.h"

namespace velmoran::url {
namespace {

constexpr std::string_view kInvalidIdna = "invalid international domain name";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";

// A part of an IPv4 address larger than this can never be valid; holding parts at this ceiling
// keeps arbitrarily long digit runs from overflowing.
constexpr std::uint64_t kIpv4PartCeiling = std::uint64_t{1} << 32;

// The IDNA errors that the URL Standard's lenient "domain to ASCII" does not enforce: DNS length
// limits (VerifyDnsLength=false) and hyphen placement (CheckHyphens=false). Empty labels are part of
// the length rule, so "a..b" stays a valid host, as in browsers.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_hex(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// "%" is not in this list, so an opaque host keeps the escapes it came with;
// is_forbidden_domain_byte adds it for domains.
bool is_forbidden_host_byte(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// A domain has been percent-decoded once by the time it is tested, so a "%" still present is
// refused rather than decoded again: "%2541" becomes "%41" and fails.
bool is_forbidden_domain_byte(unsigned char c) {
    return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Gives one part more than there are dots, and so at least one even for empty text; callers rely
// on that when they take back(). The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t dot = text.find('.', begin);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(begin));
            return parts;
        }
        parts.push_back(text.substr(begin, dot - begin));
        begin = dot + 1;
    }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal, or octal after a leading "0".
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned radix = 10;
    // A bare "0x" has no digits left after the prefix and reads as 0. A single "0" is too short
    // for either prefix and stays decimal.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (radix == 16 && is_ascii_hex(c))
            digit = static_cast<unsigned>(percent::hex_value(c));
        else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix)
            digit = static_cast<unsigned>(c - '0');
        else
            return std::nullopt;
        value = value * radix + digit;
        // Once at the ceiling a value stays there, since multiplying and adding only raise it
        // before it is cut back again. The product fits easily in 64 bits, and parse_ipv4 refuses
        // the ceiling itself because its widest limit is also 2^32.
        if (value > kIpv4PartCeiling) value = kIpv4PartCeiling;
    }
    return value;
}

// A domain whose last label is a number is read as IPv4, so "0x7f.1" cannot pass as a name.
bool ends_in_a_number(std::string_view domain) {
    std::vector<std::string_view> parts = split_dots(domain);
    // One trailing dot is ignored, so "1.2.3.4." still counts as an address; parse_ipv4 drops the
    // same dot.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // Digits are tested apart from the number parser because "09" is no valid octal number. "a.09"
    // still counts as numeric here, so parse_ipv4 refuses it instead of it passing as a domain.
    bool all_digits = !last.empty();
    for (char c : last)
        all_digits = all_digits && is_ascii_digit(c);
    return all_digits || parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view text) {
    std::vector<std::string_view> parts = split_dots(text);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    // This bound also keeps the shifts below in range: with one to four parts, the last one gets
    // four bytes down to one.
    if (parts.size() > 4) return fail(std::string(kInvalidIpv4));
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) return fail(std::string(kInvalidIpv4));
        numbers.push_back(*number);
    }
    // Every part but the last stands for exactly one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail(std::string(kInvalidIpv4));
    // The last part fills every byte the earlier parts left: "127.1" is 127.0.0.1.
    const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit) return fail(std::string(kInvalidIpv4));
    std::uint64_t address = numbers.back();
    // Part i moves to byte 3 - i: for "127.1", 127 << 24 plus 1 gives 0x7F000001.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

// The standard's IPv6 parser: up to eight hex pieces, one "::" compression, an IPv4 tail.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Gives -1 past the end, so looking ahead needs no bounds test. The unsigned cast keeps a 0xFF
    // byte at 255, apart from that mark.
    const auto at = [&](std::size_t i) -> int {
        return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
    };
    const auto failure = [] { return fail(std::string(kInvalidIpv6)); };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return failure();
        p += 2;
        // The "::" takes up one piece itself, left at zero, and `compress` remembers the index
        // just after it.
        compress = ++piece_index;
    }
    while (at(p) != -1) {
        if (piece_index == 8) return failure();
        // The colon that ends a piece is consumed further down, so one met here is the second of a
        // "::"; only one such gap is allowed.
        if (at(p) == ':') {
            if (compress) return failure();
            ++p;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four digits are taken; a fifth is neither "." nor ":" and fails below.
        while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(percent::hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return failure();
            // The digits just read as hexadecimal belong to a decimal number, so the position goes
            // back to read them again. The dotted tail fills two pieces, hence the limit of 6 on
            // the index.
            p -= length;
            if (piece_index > 6) return failure();
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> ipv4_piece;
                // Each number after the first needs a dot before it, and a fourth dot is refused.
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return failure();
                }
                if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return failure();
                while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
                    const unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return failure();  // no leading zeros in the dotted tail
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    // Testing after every digit also keeps a long run of digits from overflowing.
                    if (*ipv4_piece > 255) return failure();
                    ++p;
                }
                // Two numbers share a piece: 192 and then 168 give 192 * 0x100 + 168 = 0xC0A8. The
                // index moves on after the second and the fourth.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return failure();
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the very end is refused; the end of a "::" never gets here,
            // because the branch above takes its second colon.
            if (at(p) == -1) return failure();
        } else if (at(p) != -1) {
            return failure();
        }
        address[piece_index++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces read after the gap to the end, last one first. For "1::2" the pieces
        // are 1, 0, 2 with `compress` 2 and `piece_index` 3, so one swap puts the 2 from index 2
        // into index 7, and the zeros between fill the gap.
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return failure();
    }
    return address;
}

std::string serialize_ipv4(std::uint32_t address) {
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                       address & 0xFF);
}

// Compressed as the standard writes it: the first longest run of two or more zero pieces is "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    std::optional<std::size_t> compress;
    // Starting at 1 leaves a lone zero piece uncompressed, and the strict comparison below keeps
    // the first of two equally long runs.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < 8 && address[end] == 0)
            ++end;
        if (end - i > best_length) {
            best_length = end - i;
            compress = i;
        }
        i = end;
    }
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        // An empty `compress` equals no index, so an address without such a run is written in
        // full.
        if (compress == i) {
            // Past the start, the piece before has already written one colon, so one more makes
            // the pair: 1:0:0:0:0:0:0:2 becomes "[1::2]".
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// Opened at the first use and kept until the process ends; the static makes concurrent first calls
// wait for one opening. A failed opening is remembered too, and every name that needs IDNA then
// fails.
const UIDNA* uts46() {
    static const UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        const UIDNA* opened =
            uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                            &status);
        return U_SUCCESS(status) ? opened : nullptr;
    }();
    return idna;
}

bool needs_idna(std::string_view domain) {
    for (char c : domain)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    // A punycode label must be decoded and validated even when the text is plain ASCII.
    for (std::string_view label : split_dots(domain))
        if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
            label[2] == '-' && label[3] == '-')
            return true;
    return false;
}

// The standard's "domain to ASCII" with beStrict false: UTS 46 non-transitional processing with
// the bidi and joiner checks, without DNS length or hyphen rules.
Result<std::string> domain_to_ascii(std::string_view domain) {
    // Plain ASCII names skip ICU and are only lower-cased; their forbidden characters are caught
    // later, in parse_host.
    if (!needs_idna(domain)) {
        std::string lowered(domain);
        for (char& c : lowered)
            c = ascii_lower(c);
        return lowered;
    }
    const UIDNA* idna = uts46();
    // The length is passed to ICU as a 32-bit integer, so the size is bounded before the casts.
    if (idna == nullptr || domain.size() > INT32_MAX / 4) return fail(std::string(kInvalidIdna));
    std::string out(domain.size() + 16, '\0');
    // The first try guesses the room needed; if it is too small, ICU reports the full length and
    // the second try uses that.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &info, &status);
        // Tested before the general failure check, which would take this code for an error as
        // well.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(length));
            continue;
        }
        // ICU reports faults of the name in `info.errors` while `status` still says success, so
        // both must be looked at.
        if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0)
            return fail(std::string(kInvalidIdna));
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return fail(std::string(kInvalidIdna));
}

Result<Host> parse_opaque_host(std::string_view input) {
    for (char c : input)
        if (is_forbidden_host_byte(static_cast<unsigned char>(c)))
            return fail(std::string(kInvalidDomainCharacter));
    Host host;
    host.kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
    // Only controls and non-ASCII bytes are escaped, and case is kept: "é" becomes "%C3%A9".
    host.text = percent_encode(input, EncodeSet::C0Control);
    return host;
}

}  // namespace

Result<Host> parse_host(std::string_view input, bool opaque) {
    Host host;
    // Brackets are handled before the opaque branch, so IPv6 addresses are read the same way for
    // either kind of host.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return fail(std::string(kInvalidIpv6));
        host.ipv6 = TRY(parse_ipv6(input.substr(1, input.size() - 2)));
        host.kind = HostKind::Ipv6;
        // The text is written anew from the parsed pieces, so different spellings agree:
        // "[0:0::1]" and "[::1]" both give "[::1]".
        host.text = serialize_ipv6(host.ipv6);
        return host;
    }
    if (opaque) return parse_opaque_host(input);
    if (input.empty()) return fail(std::string(kEmptyHost));

    // Escapes are decoded before the IDNA step, so "ex%41mple.com" ends up as "example.com".
    const std::string domain = utf8::lossy(percent_decode(input));
    std::string ascii = TRY(domain_to_ascii(domain));
    // Input that wasn't empty can still vanish: IDNA mapping drops a soft hyphen, so a host of
    // just "%C2%AD" ends here.
    if (ascii.empty()) return fail(std::string(kEmptyHost));
    // Tested on the mapped name, because mapping can produce forbidden characters: a full-width
    // slash turns into "/".
    for (char c : ascii)
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c)))
            return fail(std::string(kInvalidDomainCharacter));
    // Also decided after mapping, so full-width digits count as numbers. Such a name must parse as
    // IPv4 or the host is refused; it never falls back to being a domain.
    if (ends_in_a_number(ascii)) {
        host.ipv4 = TRY(parse_ipv4(ascii));
        host.kind = HostKind::Ipv4;
        host.text = serialize_ipv4(host.ipv4);
        return host;
    }
    host.kind = HostKind::Domain;
    host.text = std::move(ascii);
    return host;
}

}  // namespace velmoran::url
