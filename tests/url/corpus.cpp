// corpus.cpp: reads corpus.txt and adds the generated combinations.
#include "url/corpus.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace velmoran::url::testing {
namespace {

// Builds the addresses and form bodies that the tests compare, and carries them to a node script
// and back. load_corpus reads the escaped lines of corpus.txt through unescape, appends the fixed
// combinations, and last attaches the known faults, which are looked up by input and base among
// the cases gathered so far. node_request turns a case into one tab-separated line of hex fields,
// run_node hands such lines to the script in a temporary file and returns what it printed, and
// from_hex reads the fields of an answer.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Turns one corpus line into the bytes it stands for. The empty string is written as two double
// quotes, because load_corpus skips blank lines. A backslash that ends the line has nothing to
// escape and is kept as it is.
std::string unescape(std::string_view line) {
    if (line == "\"\"") return {};
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 == line.size()) {
            out.push_back(line[i]);
            continue;
        }
        const char kind = line[++i];
        switch (kind) {
            case 't':
                out.push_back('\t');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 's':
                out.push_back(' ');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case 'x':
                // Gives one raw byte, not a code point, so a line can hold invalid UTF-8: \xFF
                // becomes the single byte 0xFF. The index is left on the second digit, and the
                // loop's own increment steps past it.
                out.push_back(static_cast<char>(std::stoi(std::string(line.substr(i + 1, 2)), nullptr, 16)));
                i += 2;
                break;
            case 'u': {
                const std::size_t close = line.find('}', i);
                append_utf8(out, static_cast<char32_t>(std::stoul(
                                     std::string(line.substr(i + 2, close - i - 2)), nullptr, 16)));
                i = close;
                break;
            }
            default:
                throw std::runtime_error("unknown escape in corpus line: " + std::string(line));
        }
    }
    return out;
}

// Every scheme with every host, every host with every port, every scheme with every path, and
// every reference against every base: the combinations where parsers tend to disagree.
void add_generated(Corpus& corpus) {
    const char* schemes[] = {"http", "https",    "ws", "wss",   "ftp",
                             "file", "velmoran", "sc", "HTTPS", "Velmoran"};
    // 127.1, 0x7f.1, 0177.0.0.1 and 2130706433 are four spellings of the IPv4 address 127.0.0.1.
    const char* hosts[] = {"example.com",
                           "EXAMPLE.org",
                           "127.1",
                           "0x7f.1",
                           "0177.0.0.1",
                           "2130706433",
                           "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.\xEF\xBC\x90.\xEF\xBC\x90.\xEF\xBC\x91",
                           "[::1]",
                           "[::ffff:127.0.0.1]",
                           "localhost.",
                           "localhost",
                           "b\u00FCcher.example",
                           "xn--bcher-kva.example",
                           "user:pw@host",
                           "a%2eb",
                           "",
                           "1.2.3.4.5",
                           "[1::2::3]",
                           "h_o-s.t"};
    // An absent port and a bare colon are separate cases. 65535 is the largest port that fits 16
    // bits, and 65536 is one past it.
    const char* ports[] = {"", ":", ":0", ":80", ":443", ":21", ":0080", ":65535", ":65536", ":x"};
    const char* paths[] = {"",     "/",         "/a/./b/../c", "/%2e/x", "/%2E%2e/y", "\\a\\b",
                           "/a b", "/\xC3\xA4", "/?q=1 2#f g", "/C:/x",  "/..",       "//x"};
    // 10 schemes by 19 hosts give 190 cases, without a base.
    for (const char* scheme : schemes)
        for (const char* host : hosts)
            corpus.urls.push_back({std::string(scheme) + "://" + host + "/p", std::nullopt, std::nullopt});
    for (const char* host : hosts)
        for (const char* port : ports)
            corpus.urls.push_back({std::string("http://") + host + port + "/", std::nullopt, std::nullopt});
    for (const char* scheme : schemes)
        for (const char* path : paths)
            corpus.urls.push_back({std::string(scheme) + "://h" + path, std::nullopt, std::nullopt});

    const char* references[] = {"",        ".",       "..",         "../x",     "./x",     "/x",
                                "//h2/x",  "?q",      "#f",         "x?y#z",    "\\x",     "//",
                                "///x",    "C:/x",    "C|/x",       "/C:/x",    "file:x",  "http:x",
                                "http:/x", "https:x", "velmoran:x", "%2e%2e/x", "a/%2E./b"};
    const char* bases[] = {"http://h/a/b?c#d", "file:///C:/a/b", "file://host/a/b", "velmoran://open/a/b",
                           "mailto:x@y",       "sc:/a/b",        "sc://h"};
    // 7 bases by 23 references give 161 cases, the only generated ones with a base.
    for (const char* base : bases)
        for (const char* reference : references)
            corpus.urls.push_back({reference, std::string(base), std::nullopt});
}

// The input is written in the escapes of corpus.txt, since mark_known_faults passes it through
// unescape. The base is compared as it stands.
struct KnownFault {
    const char* input;
    const char* base;  // nullptr: none
    NodeFault fault;
};

// Node 20 parses with ada 2.9, which (1) drops the empty last segment that a final ".." leaves in
// a non-special path, (2) resolves a relative reference that holds a "#" against an opaque-path base
// instead of failing, (3) skips the bidi rule of IDNA, which the Standard asks for (CheckBidi=true), and (4)
// accepts a punycode label that decodes to ASCII only, which UTS 46 refuses.
const KnownFault kKnownFaults[] = {
    {"sc://h/..", nullptr, {"sc://h/", "sc://h"}},
    {"sc://h/%2e%2e", nullptr, {"sc://h/", "sc://h"}},
    {"sc:/..", nullptr, {"sc:/", "sc:"}},
    {"velmoran://h/..", nullptr, {"velmoran://h/", "velmoran://h"}},
    {"Velmoran://h/..", nullptr, {"velmoran://h/", "velmoran://h"}},
    {"..", "sc://h", {"sc://h/", "sc://h"}},
    {"x?y#z", "mailto:x@y", {kFailure, "mailto:x@y/x?y#z"}},
    {"x#z", "mailto:x@y", {kFailure, "mailto:x@y/x#z"}},
    {"http://1\xD8\xA7.com/", nullptr, {kFailure, "http://xn--1-zmc.com/"}},
    {"https://xn--ls8h-/", nullptr, {kFailure, "https://xn--ls8h-/"}},
    {"https://a.xn--xn--/", nullptr, {kFailure, "https://a.xn--xn--/"}},
};

// Marks each case that has both the input and the base of an entry, so duplicates in the corpus
// are marked too.
void mark_known_faults(Corpus& corpus) {
    for (const KnownFault& known : kKnownFaults) {
        const std::string input = unescape(known.input);
        bool found = false;
        for (UrlCase& c : corpus.urls) {
            const bool same_base = known.base ? c.base == std::string(known.base) : !c.base.has_value();
            if (c.input == input && same_base) {
                c.node_fault = known.fault;
                found = true;
            }
        }
        // An entry that matches no case would never be tested, so a corpus edit that drops its
        // case has to fail here.
        if (!found) throw std::runtime_error("a known Node fault is not in the corpus: " + input);
    }
}

}  // namespace

// A "base" line applies to the address lines after it until the next one, and "base -" clears it.
// The prefixes are tested before unescaping, so an address that begins with "#" has to be written
// with \x23 or it is skipped as a comment.
Corpus load_corpus(const std::string& dir) {
    std::ifstream file(dir + "/corpus.txt");
    if (!file) throw std::runtime_error("cannot read " + dir + "/corpus.txt");
    Corpus corpus;
    std::optional<std::string> base;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::string_view view(line);
        if (view.starts_with("base ")) {
            base =
                view.substr(5) == "-" ? std::nullopt : std::optional<std::string>(unescape(view.substr(5)));
        } else if (view.starts_with("form ")) {
            corpus.forms.push_back(unescape(view.substr(5)));
        } else {
            corpus.urls.push_back({unescape(view), base, std::nullopt});
        }
    }
    // The generated cases must be in the list before the faults are marked, as an entry may name
    // one of them.
    add_generated(corpus);
    mark_known_faults(corpus);
    return corpus;
}

}  // namespace velmoran::url::testing

namespace velmoran::url::testing {

std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: a signed char of 0x80 or more would be negative and index outside
    // kDigits.
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0xF]);
    }
    return out;
}

std::string from_hex(std::string_view hex) {
    std::string out;
    // Stops before a lone last digit, so "abc" gives the one byte 0xAB. A pair such as "zz" makes
    // std::stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Takes the first executable node in PATH order and skips empty entries. The fixed path is tried
// last, also when PATH is unset.
std::string find_node() {
    if (const char* path = std::getenv("PATH")) {
        std::stringstream dirs(path);
        std::string dir;
        while (std::getline(dirs, dir, ':'))
            if (!dir.empty() && ::access((dir + "/node").c_str(), X_OK) == 0) return dir + "/node";
    }
    return ::access("/usr/bin/node", X_OK) == 0 ? "/usr/bin/node" : "";
}

// Does not report the script's exit status, so a caller learns of a failure by comparing the
// number of lines with the number of requests.
std::vector<std::string> run_node(const std::string& node, const std::string& script,
                                  const std::vector<std::string>& requests, const std::string& arguments) {
    std::string path = (std::filesystem::temp_directory_path() / "velmoran-url-XXXXXX").string();
    // mkstemp writes the unique name over the X characters in place, so the path has to be a
    // writable string.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return {};
    ::close(fd);
    {
        // The inner scope closes the stream, and so flushes the requests to disk, before the
        // command starts to read them.
        std::ofstream out(path);
        for (const auto& r : requests)
            out << r << '\n';
    }
    // The quotes keep spaces within a path together. The arguments stay unquoted, so the shell
    // splits them into words.
    const std::string command = "'" + node + "' '" + script + "' '" + path + "' " + arguments;
    std::string printed;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[65536];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
            printed.append(chunk, n);
        ::pclose(pipe);
    }
    // pclose has waited for the script by now, so the file is no longer needed.
    std::filesystem::remove(path);
    std::vector<std::string> lines;
    std::stringstream stream(printed);
    std::string line;
    // An empty line inside the output is kept as an empty string, so answers stay at the index of
    // their request.
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

std::string node_request(const UrlCase& c) {
    // A dash cannot be mistaken for hex, so no base and an empty base stay apart. Input "x" with
    // base "a:b" gives the fields U, 78 and 613a62.
    return "U\t" + to_hex(c.input) + "\t" + (c.base ? to_hex(*c.base) : "-");
}

}  // namespace velmoran::url::testing
