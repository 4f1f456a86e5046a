// Runs the whole corpus through Node's URL and URLSearchParams in one process and compares every
// field with ours. Node is the reference because it is the browser engine's parser we can run here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "url/corpus.h"
#include "url/form.h"
#include "url/url.h"

namespace velmoran::url {
namespace {

// Sends the corpus to a node script and compares its answers with our parser and form functions.
// The fixture finds node and loads the corpus, then each test writes one request line per case and
// pairs answers with cases by index, which is why the line counts are checked first. An address
// answer holds a status and then hex fields in the order of our_fields, while a form answer holds
// a count, the pairs and the encoded text. Differences are gathered in a list, so one run reports
// many, of which this constant limits how many are printed.
constexpr std::size_t kMismatchesShown = 40;

using testing::from_hex;
using testing::to_hex;

// Keeps empty fields, so positions hold: "a", tab, tab, "b" gives three fields. Even an empty line
// gives one field, so index 0 can be read without a check.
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

std::vector<std::string> ask_node(const std::string& node, const std::vector<std::string>& requests) {
    // The macro has to be a string literal, because the compiler joins it to the file name.
    return testing::run_node(node, VELMORAN_URL_TESTS "/node_oracle.js", requests);
}

// The order is shared with kFieldNames and with the script's answer, so a change here needs the
// same change in both. A missing port becomes an empty text, while port 0 becomes "0".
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

// GoogleTest does not run the test body after a fatal failure or a skip in SetUp, so the tests can
// rely on a node path and a loaded corpus. Each test gets a fresh fixture and loads the corpus
// again.
class NodeCorpus : public ::testing::Test {
protected:
    void SetUp() override {
        node_ = testing::find_node();
        if (node_.empty()) {
            // In CI every tool is installed; a skip there would hide that the comparison never ran.
            const char* ci = std::getenv("CI");
            // Only the exact value "true" turns a missing node into a failure; with any other
            // value the tests are skipped.
            if (ci != nullptr && std::string_view(ci) == "true")
                FAIL() << "node is not installed: CI compares the corpus with Node's URL";
            GTEST_SKIP() << "node is not installed: the corpus cannot be compared with Node's URL";
        }
        corpus_ = testing::load_corpus(VELMORAN_URL_TESTS);
    }
    std::string node_;
    testing::Corpus corpus_;
};

TEST_F(NodeCorpus, AddressesAgreeFieldByField) {
    std::vector<std::string> requests;
    for (const auto& c : corpus_.urls)
        requests.push_back(testing::node_request(c));
    const std::vector<std::string> answers = ask_node(node_, requests);
    // Has to be fatal, since the loop below reads answers[i] for each address. It also catches a
    // script that did not run, which gives no lines.
    ASSERT_EQ(answers.size(), requests.size()) << "node gave no answer for some addresses";

    std::vector<std::string> mismatches;
    std::size_t parsed = 0, known_faults = 0;
    for (std::size_t i = 0; i < corpus_.urls.size(); ++i) {
        const auto& c = corpus_.urls[i];
        // The failed result only fills the variable when there is no base. It is not read then, as
        // both uses below test c.base first.
        Result<Url> base_url = c.base ? parse(*c.base) : Result<Url>(fail("no base"));
        if (c.base && !base_url) {
            mismatches.push_back(describe(c) + ": the base does not parse: " + base_url.error().message);
            continue;
        }
        const Result<Url> ours = parse(c.input, c.base ? &*base_url : nullptr);
        const std::vector<std::string> theirs = split_tabs(answers[i]);
        if (c.node_fault) {
            ++known_faults;
            // Writing a failure as kFailure lets it be compared as text with the expected answers,
            // which use the same constant.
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
        // When both sides fail they agree. The reasons are not compared.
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
        // The status takes index 0 of the answer, so our field f is at f + 1. Each differing field
        // adds its own entry, so one address can count as several disagreements.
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
    // The bodies are the form lines and then the queries of the addresses that parse without a
    // base. A present but empty query counts as a body too.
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
        // The answer starts with the number of pairs. With 2 pairs the names are at 1 and 3, the
        // values at 2 and 4, and the encoded text comes last, at 5.
        const std::size_t count = std::stoul(theirs[0]);
        for (std::size_t p = 0; p < count; ++p)
            expected.emplace_back(from_hex(theirs[1 + 2 * p]), from_hex(theirs[2 + 2 * p]));
        const FormPairs decoded = form_decode(bodies[i]);
        if (decoded != expected) mismatches.push_back("\"" + bodies[i] + "\": decoded pairs differ");
        // Encodes the pairs we decoded, not Node's, so one decoding error can show up as two
        // disagreements.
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
