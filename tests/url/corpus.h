// corpus.h: the address corpus that the tests and the benchmark compare with Node's URL.
#pragma once
#include <optional>
#include <string>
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

}  // namespace velmoran::url::testing
