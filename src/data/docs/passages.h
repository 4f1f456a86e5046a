// passages.h: which reader a picked file needs, and the searchable passages of a document's pages.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "data/docs/document.h"

namespace velmoran::data::docs {

enum class SourceKind { Table, Document, Picture };

// From the file name's extension alone.
SourceKind source_kind(const std::filesystem::path& path);

struct Passage {
    std::optional<std::uint32_t> page;
    std::string text;  // trimmed, never empty, at most 1,201 characters
};

// Each page cut on its own into passages of about 1,200 characters at most, lines kept whole where
// they fit and long lines cut at sentence ends.
std::vector<Passage> split_passages(const std::vector<PageText>& pages);

}  // namespace velmoran::data::docs
