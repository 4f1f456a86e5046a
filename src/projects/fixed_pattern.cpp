// Compiles a fixed pattern once with PCRE2 and searches texts with it under a match and a depth
// limit. The code and the context with the limits live together in Compiled, while each search
// makes and frees its own match data. The width macro must stand before pcre2.h, which takes its
// function names from it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "projects/fixed_pattern.h"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace velmoran::projects {

namespace {

// The patterns are short and fixed; these bound the work on a hostile text (a program's output) far
// above what an honest match needs.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;

}  // namespace

struct FixedPattern::Compiled {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    ~Compiled() {
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
};

// `source_` is only a view, so the text passed in must outlive the object, as a string literal
// does.
FixedPattern::FixedPattern(std::string_view source, bool caseless)
    : source_(source), compiled_(std::make_unique<Compiled>()) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
    if (caseless) options |= PCRE2_CASELESS;
    compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options,
                                    &error, &offset, nullptr);
    if (!compiled_->code) {
        std::fprintf(stderr, "a built-in pattern does not compile (error %d at %zu)\n", error,
                     static_cast<std::size_t>(offset));
        std::abort();
    }
    compiled_->context = pcre2_match_context_create(nullptr);
    if (!compiled_->context) std::abort();
    pcre2_set_match_limit(compiled_->context, kMatchLimit);
    pcre2_set_depth_limit(compiled_->context, kDepthLimit);
}

// Defined here because unique_ptr needs the complete Compiled to delete it.
FixedPattern::~FixedPattern() = default;

std::optional<Span> FixedPattern::find(std::string_view text, std::size_t from) const {
    if (from > text.size()) return std::nullopt;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
    if (!data) return std::nullopt;
    const int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                               0, data, compiled_->context);
    std::optional<Span> found;
    // No match and an exhausted limit both give a negative code, so both answer none. The first
    // pair bounds the whole match: offsets 4 and 9 become start 4, length 5.
    if (rc > 0) {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        found = Span{ovector[0], ovector[1] - ovector[0]};
    }
    pcre2_match_data_free(data);
    return found;
}

}  // namespace velmoran::projects
