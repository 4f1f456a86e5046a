// symbols.h: the declarations a project's source files make (functions, classes, types, top-level
// constants), found with the tree-sitter grammars; the search over them, the project's short map and the
// syntax check of a text. Indexes are kept per folder for a few seconds, parsed files until they change.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/clock.h"

struct TSLanguage;

namespace velmoran::project_symbols {

inline constexpr std::size_t kMaxIndexedFiles = 5000;
inline constexpr std::uint64_t kMaxIndexedBytes = 512 * 1024;
inline constexpr std::size_t kMaxFound = 50;
inline constexpr std::size_t kMaxNameBytes = 200;
inline constexpr std::chrono::seconds kIndexFresh{10};
inline constexpr std::size_t kMapFiles = 40;
inline constexpr std::size_t kMapNames = 12;
inline constexpr std::size_t kMaxProblems = 10;
inline constexpr std::size_t kSnippetCharacters = 40;

enum class Grammar { JavaScript, TypeScript, Tsx, Python, Rust, Html, Css, Json };
inline constexpr Grammar kGrammars[] = {Grammar::JavaScript, Grammar::TypeScript, Grammar::Tsx,
                                        Grammar::Python,     Grammar::Rust,       Grammar::Html,
                                        Grammar::Css,        Grammar::Json};

std::string_view grammar_name(Grammar grammar);
const TSLanguage* language(Grammar grammar);

// The grammar a file name selects, or none (tsconfig/jsconfig files, ".vscode/" settings and ".jsonc"
// files are JSON with comments, which the json grammar refuses).
std::optional<Grammar> language_for_path(std::string_view path);

struct Symbol {
    std::string name;
    std::string kind;
    std::string path;
    std::uint64_t line = 0;
};

struct SymbolIndex {
    std::map<std::string, std::vector<Symbol>> files;  // by relative path, byte order
    bool partial = false;                              // the walk stopped at kMaxIndexedFiles
};

// Last modification as the file system reports it, to the nanosecond.
using ModifiedTime = std::optional<std::pair<std::int64_t, std::int64_t>>;

struct CollectedFile {
    std::string relative;
    std::filesystem::path absolute;
    ModifiedTime modified;
    std::uint64_t size = 0;
};

// The symbols of one file in line order; empty when it cannot be read, is not UTF-8 or does not parse.
std::vector<Symbol> symbol_kinds(const CollectedFile& file);

// The index of a project folder: the kept one while it is fresh on `clock`, else a new walk that parses
// only the files whose size or modification time changed. Never fails.
SymbolIndex index_symbols(const std::filesystem::path& folder, const framework::Clock& clock);

// Exact matches first, then names whose lower-case form holds the lower-case name; in index order, at
// most kMaxFound.
std::vector<Symbol> find_symbols(const SymbolIndex& index, std::string_view name);

struct FoundSymbols {
    std::vector<Symbol> symbols;
    bool partial = false;
};

struct LanguageCount {
    std::string extension;
    std::uint64_t files = 0;
};

struct MapFileEntry {
    std::string path;
    std::vector<std::string> names;
    std::uint64_t more = 0;
};

struct ProjectMap {
    std::vector<LanguageCount> languages;
    std::vector<MapFileEntry> files;
    bool partial = false;
};

MapFileEntry map_file_entry(const std::string& path, const std::vector<Symbol>& symbols);
ProjectMap count_languages(const SymbolIndex& index);

struct SyntaxProblem {
    std::uint64_t line = 0;
    std::string message;
};

// At most kMaxProblems syntax errors of `text` in line order, with the grammar `path` selects; empty
// when there is none or nothing to check it with.
std::vector<SyntaxProblem> syntax_problems(std::string_view path, std::string_view text);

}  // namespace velmoran::project_symbols
