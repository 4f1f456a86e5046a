// Runs the whole corpus through Node's URL and URLSearchParams in one process and compares every
// field with ours. Node is the reference because it is the browser engine's parser we can run here.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "url/corpus.h"
#include "url/form.h"
#include "url/url.h"

namespace velmoran::url {
namespace {

constexpr std::size_t kMismatchesShown = 40;

std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0xF]);
    }
    return out;
}

std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', begin);
        fields.push_back(line.substr(begin, tab == std::string::npos ? std::string::npos : tab - begin));
        if (tab == std::string::npos) return fields;
        begin = tab + 1;
    }
}

std::string find_node() {
    if (const char* path = std::getenv("PATH")) {
        std::stringstream dirs(path);
        std::string dir;
        while (std::getline(dirs, dir, ':'))
            if (!dir.empty() && ::access((dir + "/node").c_str(), X_OK) == 0) return dir + "/node";
    }
    return ::access("/usr/bin/node", X_OK) == 0 ? "/usr/bin/node" : "";
}

// Writes the requests to a file, runs the oracle once and gives its answer lines.
std::vector<std::string> ask_node(const std::string& node, const std::vector<std::string>& requests) {
    std::string path = (std::filesystem::temp_directory_path() / "velmoran-url-XXXXXX").string();
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return {};
    ::close(fd);
    {
        std::ofstream out(path);
        for (const auto& r : requests)
            out << r << '\n';
    }
    const std::string command = "'" + node + "' '" VELMORAN_URL_TESTS "/node_oracle.js' '" + path + "'";
    std::vector<std::string> lines;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::string current;
        char chunk[65536];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
            current.append(chunk, n);
        ::pclose(pipe);
        std::stringstream stream(current);
        std::string line;
        while (std::getline(stream, line))
            lines.push_back(line);
    }
    std::filesystem::remove(path);
    return lines;
}

std::vector<std::string> our_fields(const Url& u) {
    return {u.href(),
            std::string(u.protocol()),
            std::string(u.username()),
            std::string(u.password()),
            std::string(u.host()),
            std::string(u.hostname()),
            u.port() ? std::to_string(*u.port()) : "",
            std::string(u.pathname()),
            std::string(u.search()),
            std::string(u.hash()),
            u.origin().serialize()};
}

constexpr const char* kFieldNames[] = {"href", "protocol", "username", "password", "host",  "hostname",
                                       "port", "pathname", "search",   "hash",     "origin"};

std::string describe(const testing::UrlCase& c) {
    return "\"" + c.input + "\"" + (c.base ? " against \"" + *c.base + "\"" : "");
}

class NodeCorpus : public ::testing::Test {
protected:
    void SetUp() override {
        node_ = find_node();
        if (node_.empty())
            GTEST_SKIP() << "node is not installed: the corpus cannot be compared with Node's URL";
        corpus_ = testing::load_corpus(VELMORAN_URL_TESTS);
    }
    std::string node_;
    testing::Corpus corpus_;
};

TEST_F(NodeCorpus, AddressesAgreeFieldByField) {
    std::vector<std::string> requests;
    for (const auto& c : corpus_.urls)
        requests.push_back("U\t" + to_hex(c.input) + "\t" + (c.base ? to_hex(*c.base) : "-"));
    const std::vector<std::string> answers = ask_node(node_, requests);
    ASSERT_EQ(answers.size(), requests.size()) << "node gave no answer for some addresses";

    std::vector<std::string> mismatches;
    std::size_t parsed = 0, known_faults = 0;
    for (std::size_t i = 0; i < corpus_.urls.size(); ++i) {
        const auto& c = corpus_.urls[i];
        Result<Url> base_url = c.base ? parse(*c.base) : Result<Url>(fail("no base"));
        if (c.base && !base_url) {
            mismatches.push_back(describe(c) + ": the base does not parse: " + base_url.error().message);
            continue;
        }
        const Result<Url> ours = parse(c.input, c.base ? &*base_url : nullptr);
        const std::vector<std::string> theirs = split_tabs(answers[i]);
        if (c.node_fault) {
            ++known_faults;
            const std::string mine = ours ? ours->href() : testing::kFailure;
            const std::string node = theirs[0] == "fail" ? testing::kFailure : from_hex(theirs[1]);
            if (mine != c.node_fault->standard)
                mismatches.push_back(describe(c) + ": we give " + mine + ", the Standard " +
                                     c.node_fault->standard);
            if (node != c.node_fault->node)
                mismatches.push_back(describe(c) + ": Node now gives " + node + " (was " +
                                     c.node_fault->node + "): review the known faults");
            continue;
        }
        if (theirs[0] == "fail") {
            if (ours) mismatches.push_back(describe(c) + ": Node fails, we give " + ours->href());
            continue;
        }
        if (!ours) {
            mismatches.push_back(describe(c) + ": we fail (" + ours.error().message + "), Node gives " +
                                 from_hex(theirs[1]));
            continue;
        }
        ++parsed;
        const std::vector<std::string> mine = our_fields(*ours);
        for (std::size_t f = 0; f < mine.size(); ++f)
            if (mine[f] != from_hex(theirs[f + 1]))
                mismatches.push_back(describe(c) + ": " + kFieldNames[f] + " is \"" + mine[f] +
                                     "\", Node's \"" + from_hex(theirs[f + 1]) + "\"");
    }
    const std::size_t compared = corpus_.urls.size() - known_faults;
    std::printf(
        "url corpus: %zu addresses; %zu compared with Node (%zu parse, %zu fail), %zu disagreements; "
        "%zu known Node faults answered by the Standard\n",
        corpus_.urls.size(), compared, parsed, compared - parsed, mismatches.size(), known_faults);
    std::string shown;
    for (std::size_t i = 0; i < mismatches.size() && i < kMismatchesShown; ++i)
        shown += mismatches[i] + "\n";
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " disagreements, the first ones:\n" << shown;
}

TEST_F(NodeCorpus, FormBodiesAgreeWithUrlSearchParams) {
    std::vector<std::string> bodies = corpus_.forms;
    // The queries of the addresses are form bodies too.
    for (const auto& c : corpus_.urls)
        if (auto u = parse(c.input); u && u->query()) bodies.emplace_back(*u->query());
    std::vector<std::string> requests;
    for (const auto& b : bodies)
        requests.push_back("F\t" + to_hex(b));
    const std::vector<std::string> answers = ask_node(node_, requests);
    ASSERT_EQ(answers.size(), requests.size()) << "node gave no answer for some form bodies";

    std::vector<std::string> mismatches;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        const std::vector<std::string> theirs = split_tabs(answers[i]);
        FormPairs expected;
        const std::size_t count = std::stoul(theirs[0]);
        for (std::size_t p = 0; p < count; ++p)
            expected.emplace_back(from_hex(theirs[1 + 2 * p]), from_hex(theirs[2 + 2 * p]));
        const FormPairs decoded = form_decode(bodies[i]);
        if (decoded != expected) mismatches.push_back("\"" + bodies[i] + "\": decoded pairs differ");
        const std::string encoded = form_encode(decoded);
        if (encoded != from_hex(theirs.back()))
            mismatches.push_back("\"" + bodies[i] + "\": encoded \"" + encoded + "\", Node's \"" +
                                 from_hex(theirs.back()) + "\"");
    }
    std::printf("form corpus: %zu bodies, %zu disagreements with URLSearchParams\n", bodies.size(),
                mismatches.size());
    std::string shown;
    for (std::size_t i = 0; i < mismatches.size() && i < kMismatchesShown; ++i)
        shown += mismatches[i] + "\n";
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " disagreements, the first ones:\n" << shown;
}

}  // namespace
}  // namespace velmoran::url
