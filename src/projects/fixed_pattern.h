// fixed_pattern.h: a regular expression written into the program (never one from outside), compiled
// once with PCRE2 for its Unicode-aware classes and matched under fixed limits.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace velmoran::projects {

struct Span {
    std::size_t start = 0;
    std::size_t length = 0;
    bool operator==(const Span&) const = default;
};

class FixedPattern {
public:
    // Compiled as UTF-8 with Unicode classes (\b, \d, \s of any script); `caseless` adds PCRE2_CASELESS.
    // A pattern that does not compile is a programming fault and ends the process.
    FixedPattern(std::string_view source, bool caseless);
    ~FixedPattern();
    FixedPattern(const FixedPattern&) = delete;
    FixedPattern& operator=(const FixedPattern&) = delete;

    std::string_view source() const { return source_; }
    // The leftmost match at or after `from` in `text` (well-formed UTF-8); none when there is none, or
    // when the match limits run out.
    std::optional<Span> find(std::string_view text, std::size_t from = 0) const;

private:
    struct Compiled;
    std::string_view source_;
    std::unique_ptr<Compiled> compiled_;
};

}  // namespace velmoran::projects
