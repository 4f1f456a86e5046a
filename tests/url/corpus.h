// corpus.h: the address corpus that the tests and the benchmark compare with Node's URL.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::url::testing {

// The answer of a parser: the href, or kFailure when the address does not parse.
inline constexpr const char* kFailure = "(failure)";

// A case where Node's parser departs from the URL Standard: we give the Standard's answer, and the
// test checks that Node still gives its own, so the list is dropped once Node is mended.
struct NodeFault {
    std::string standard;
    std::string node;
};

struct UrlCase {
    std::string input;
    std::optional<std::string> base;
    std::optional<NodeFault> node_fault;
};

struct Corpus {
    std::vector<UrlCase> urls;
    std::vector<std::string> forms;  // form bodies
};

// The hand-written cases of corpus.txt in `dir`, followed by the generated combinations of
// schemes, hosts, ports, paths and references, with the known Node faults marked. Throws std::runtime_error
// when the file is unreadable.
Corpus load_corpus(const std::string& dir);

// Lower-case hex of the bytes: how texts travel to and from the node scripts, whatever they hold.
std::string to_hex(std::string_view bytes);
std::string from_hex(std::string_view hex);
// The node executable on PATH (or /usr/bin/node), or "" when there is none.
std::string find_node();
// Runs `script` once with a file of `requests` (one per line) and `arguments` after it; gives the
// lines it printed, or none when it could not run.
std::vector<std::string> run_node(const std::string& node, const std::string& script,
                                  const std::vector<std::string>& requests,
                                  const std::string& arguments = "");

// The line that asks a node script about one address: "U", the input and the base (or "-").
std::string node_request(const UrlCase& c);

}  // namespace velmoran::url::testing
