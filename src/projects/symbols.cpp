/*
 * Finds named declarations in a project's source files with tree-sitter, and answers name
 * searches, a short project map and syntax checks. index_symbols tries the index cache first;
 * otherwise collect walks the folder, files that match the file cache reuse their symbols, and the
 * others go through symbol_kinds, parse and symbols_of. Both caches are shared by the whole
 * process and keyed by folder, each under its own mutex, and neither mutex is held during the walk
 * or the parsing. find_symbols and count_languages work on a finished index and touch no cache,
 * while syntax_problems parses the text it is handed.
 */
#include "projects/symbols.h"

#include <sys/stat.h>
#include <tree_sitter/api.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/utf8.h"
#include "base/whole_file.h"
#include "base/white_space.h"
#include "projects/ignore.h"
#include "projects/paths.h"
#include "projects/search.h"
#include "projects/walk.h"

extern "C" {
// The generated parsers are C code, so these names need C linkage to be found by the linker.
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_html(void);
const TSLanguage* tree_sitter_css(void);
const TSLanguage* tree_sitter_json(void);
}

namespace velmoran::project_symbols {

namespace fs = std::filesystem;

std::string_view grammar_name(Grammar grammar) {
    switch (grammar) {
        case Grammar::JavaScript: return "javascript";
        case Grammar::TypeScript: return "typescript";
        case Grammar::Tsx: return "tsx";
        case Grammar::Python: return "python";
        case Grammar::Rust: return "rust";
        case Grammar::Html: return "html";
        case Grammar::Css: return "css";
        case Grammar::Json: return "json";
    }
    // Reached only by a value outside the enum. Without a default label a compiler can warn when a
    // new Grammar has no case here.
    return "";
}

const TSLanguage* language(Grammar grammar) {
    switch (grammar) {
        case Grammar::JavaScript: return tree_sitter_javascript();
        case Grammar::TypeScript: return tree_sitter_typescript();
        case Grammar::Tsx: return tree_sitter_tsx();
        case Grammar::Python: return tree_sitter_python();
        case Grammar::Rust: return tree_sitter_rust();
        case Grammar::Html: return tree_sitter_html();
        case Grammar::Css: return tree_sitter_css();
        case Grammar::Json: return tree_sitter_json();
    }
    return nullptr;
}

// Works on a copy with forward slashes and ASCII lower case, so "Src\App.TSX" selects Tsx just as
// "src/app.tsx" does.
std::optional<Grammar> language_for_path(std::string_view path) {
    std::string lower(path);
    for (char& c : lower) {
        if (c == '\\') c = '/';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::string_view whole(lower);
    const auto slash = whole.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
    // The names are tested by prefix, so "tsconfig.build.json" is turned away as well as
    // "tsconfig.json". This must come before the extension lookup, which would give both the json
    // grammar.
    if (name.starts_with("tsconfig") || name.starts_with("jsconfig") ||
        whole.find(".vscode/") != std::string_view::npos || name.ends_with(".jsonc"))
        return std::nullopt;
    const auto dot = name.rfind('.');
    // Without a dot the whole name stands as the extension: a file called "json" selects Json,
    // while "makefile" matches nothing.
    const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
    static constexpr std::pair<std::string_view, Grammar> kExtensions[] = {
        {"js", Grammar::JavaScript}, {"mjs", Grammar::JavaScript}, {"cjs", Grammar::JavaScript},
        {"jsx", Grammar::JavaScript}, {"ts", Grammar::TypeScript},  {"mts", Grammar::TypeScript},
        {"cts", Grammar::TypeScript}, {"tsx", Grammar::Tsx},        {"py", Grammar::Python},
        {"rs", Grammar::Rust},        {"htm", Grammar::Html},       {"html", Grammar::Html},
        {"css", Grammar::Css},        {"json", Grammar::Json},
    };
    for (const auto& [known, grammar] : kExtensions)
        if (ext == known) return grammar;
    return std::nullopt;
}

namespace {

struct ParserDeleter {
    void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
struct TreeDeleter {
    void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};
using Parser = std::unique_ptr<TSParser, ParserDeleter>;
using Tree = std::unique_ptr<TSTree, TreeDeleter>;

// The syntax tree of `text`, or none when the grammar cannot be set or the parse gives nothing.
Tree parse(Grammar grammar, std::string_view text) {
    // The parser is freed on each return. The tree can outlive it, since a tree-sitter tree does
    // not depend on the parser that made it.
    Parser parser(ts_parser_new());
    // Setting the language fails when the grammar was generated for an ABI version that the linked
    // tree-sitter library does not support.
    if (!parser || !ts_parser_set_language(parser.get(), language(grammar))) return nullptr;
    // Tree-sitter takes the length as 32 bits; a longer text would be cut by the cast below.
    if (text.size() > UINT32_MAX) return nullptr;
    return Tree(ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<uint32_t>(text.size())));
}

// The node's children, last first, to be pushed on a walk's stack so that they pop in document order. A
// cursor steps from one child to the next; ts_node_child(i) would search from the first every time.
template <class F>
void push_children_reversed(TSNode node, std::vector<TSNode>& scratch, F push) {
    // The caller passes the same vector for each node, so its memory is reused during a walk. What
    // it held before is dropped here.
    scratch.clear();
    TSTreeCursor cursor = ts_tree_cursor_new(node);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
        do scratch.push_back(ts_tree_cursor_current_node(&cursor));
        while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    ts_tree_cursor_delete(&cursor);
    for (auto it = scratch.rbegin(); it != scratch.rend(); ++it) push(*it);
}

// UTF-8 continuation bytes have the form 10xxxxxx. In "é=" (C3 A9 3D) offsets 0, 2 and 3 are
// boundaries and 1 is not, because A9 & C0 is 80. The end of the text counts as a boundary and is
// tested before the byte is read.
bool on_boundary(std::string_view text, std::uint32_t at) {
    if (at > text.size()) return false;
    return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// The source text of a node, or none when its range does not lie within the text on character boundaries.
std::optional<std::string_view> node_text(TSNode node, std::string_view text) {
    const std::uint32_t start = ts_node_start_byte(node);
    const std::uint32_t end = ts_node_end_byte(node);
    if (start > end || !on_boundary(text, start) || !on_boundary(text, end)) return std::nullopt;
    return text.substr(start, end - start);
}

// Maps node types of several grammars to one set of kinds: Rust's function_item and Python's
// function_definition both become "function". Null means the node declares nothing by its type
// alone; variable_declarator also needs its surroundings and is handled in symbols_of.
const char* symbol_kind_of(std::string_view kind) {
    static constexpr std::pair<std::string_view, const char*> kKinds[] = {
        {"function_item", "function"},
        {"function_definition", "function"},
        {"function_declaration", "function"},
        {"generator_function_declaration", "function"},
        {"method_definition", "method"},
        {"method_signature", "method"},
        {"class_definition", "class"},
        {"class_declaration", "class"},
        {"abstract_class_declaration", "class"},
        {"interface_declaration", "interface"},
        {"struct_item", "struct"},
        {"enum_item", "enum"},
        {"enum_declaration", "enum"},
        {"trait_item", "trait"},
        {"type_item", "type"},
        {"type_alias_declaration", "type"},
        {"const_item", "const"},
        {"static_item", "const"},
    };
    for (const auto& [node_kind, symbol_kind] : kKinds)
        if (kind == node_kind) return symbol_kind;
    return nullptr;
}

// Decides where the walk goes deeper. Function nodes are not containers, so declarations local to
// a function stay out of the index. In Python, for a class A with a method f that defines g
// inside, A and f are found but g is not.
bool visits_children(std::string_view kind, std::string_view parent) {
    static constexpr std::string_view kContainers[] = {
        "program",         "module",           "source_file",      "export_statement",
        "lexical_declaration", "variable_declaration", "class_definition", "class_declaration",
        "abstract_class_declaration", "class_body", "decorated_definition", "interface_declaration",
        "interface_body",  "object_type",      "internal_module",  "mod_item",
        "impl_item",       "declaration_list", "trait_item",
    };
    // A Python class body is a plain "block", the same type as the body of a function or an if, so
    // the parent has to tell them apart.
    if (kind == "block") return parent == "class_definition";
    return std::find(std::begin(kContainers), std::end(kContainers), kind) != std::end(kContainers);
}

// A node waiting on the walk's stack, with the types of the two nodes above it. The views point at
// type names owned by the grammar, not by the tree, so keeping them costs no copy.
struct Visit {
    TSNode node;
    std::string_view parent;       // empty for the root
    std::string_view grandparent;  // empty when there is none
    bool has_grandparent = false;
};

// Walks the tree with a stack of its own instead of recursion, so deep nesting cannot exhaust the
// call stack. The names are copied out of the text, so the result depends on neither the text nor
// the tree.
std::vector<Symbol> symbols_of(TSNode root, std::string_view text, const std::string& path) {
    std::vector<Symbol> found;
    std::vector<Visit> stack{Visit{root, {}, {}, false}};
    std::vector<TSNode> children;
    bool root_seen = false;
    while (!stack.empty()) {
        const Visit visit = stack.back();
        stack.pop_back();
        // The first node popped is the root, the only one without a parent. For the children
        // pushed below, this flag says whether they have a grandparent.
        const bool has_parent = root_seen;
        root_seen = true;
        const std::string_view kind = ts_node_type(visit.node);
        const char* symbol_kind = nullptr;
        if (kind == "variable_declarator") {
            // Only top-level variables count. In "const a = 1" the chain is program,
            // lexical_declaration, variable_declarator, so the grandparent is "program"; with
            // "export" in front it is "export_statement".
            if (has_parent && visit.has_grandparent &&
                (visit.grandparent == "program" || visit.grandparent == "export_statement")) {
                symbol_kind = "const";
                const TSNode value = ts_node_child_by_field_name(visit.node, "value", 5);
                // A declarator without a value, as in "let x;", stays a "const". One that holds an
                // arrow function or another function node becomes a "function", so "const f = ()
                // => 1" is listed as such.
                if (!ts_node_is_null(value)) {
                    const std::string_view value_kind = ts_node_type(value);
                    if (value_kind.find("function") != std::string_view::npos || value_kind == "arrow_function")
                        symbol_kind = "function";
                }
            }
        } else {
            symbol_kind = symbol_kind_of(kind);
        }
        if (symbol_kind) {
            const TSNode name = ts_node_child_by_field_name(visit.node, "name", 4);
            // A node without a name, or with a range that node_text refuses, adds no symbol, but
            // its children may still be visited.
            if (!ts_node_is_null(name)) {
                if (auto name_text = node_text(name, text))
                    found.push_back(Symbol{std::string(*name_text), symbol_kind, path,
                                           std::uint64_t{ts_node_start_point(visit.node).row} + 1});
            }
        }
        // The parent's type is passed too, because "block" is judged by it.
        if (!visits_children(kind, visit.parent)) continue;
        push_children_reversed(visit.node, children, [&](TSNode child) {
            stack.push_back(Visit{child, kind, visit.parent, has_parent});
        });
    }
    // Stable, so symbols that start on the same line keep their document order.
    std::stable_sort(found.begin(), found.end(),
                     [](const Symbol& a, const Symbol& b) { return a.line < b.line; });
    return found;
}

// ---- the caches ------------------------------------------------------------------------------

struct CachedFile {
    // Size and time as collect saw them. The symbols are reused while both still match.
    ModifiedTime modified;
    std::uint64_t size = 0;
    std::vector<Symbol> symbols;
};

struct IndexEntry {
    // Steady time, so changes to the system's wall clock neither extend nor shorten the entry's
    // life.
    std::chrono::steady_clock::time_point stored;
    SymbolIndex index;
};

// Keyed by the folder as the project record holds it; compared as paths.
struct IndexCache {
    std::mutex mutex;
    std::map<fs::path, IndexEntry> entries;
};
struct FileCache {
    std::mutex mutex;
    // By folder, then by path relative to that folder.
    std::map<fs::path, std::map<std::string, CachedFile>> folders;
};

// The static is set up once even when threads arrive together. As the object is never destroyed, a
// thread still indexing while the process exits cannot find its mutex gone.
IndexCache& index_cache() {
    static IndexCache* cache = new IndexCache;  // kept for the life of the process, never destroyed
    return *cache;
}
FileCache& file_cache() {
    static FileCache* cache = new FileCache;
    return *cache;
}

ModifiedTime modified_of(const struct stat& st) {
    return std::pair<std::int64_t, std::int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The files the index covers, in walk order; `partial` set when the limit ended the walk.
std::vector<CollectedFile> collect(const fs::path& folder, bool& partial) {
    std::vector<CollectedFile> collected;
    projects::WalkOptions options;
    options.ignore_top = projects::ignore_top(folder);
    options.filter = projects::search_filter;
    // Returning true goes on with the walk, even for a skipped file; false ends it.
    projects::walk(folder, options, [&](const projects::WalkEntry& entry) {
        if (entry.kind != projects::EntryKind::File) return true;
        std::string relative = projects::relative_text(folder, entry.path);
        if (!language_for_path(relative)) return true;
        // Tested when one more file with a grammar turns up, so a folder with exactly
        // kMaxIndexedFiles of them is not partial. That extra file ends the walk even if its size
        // would have ruled it out below.
        if (collected.size() >= kMaxIndexedFiles) {
            partial = true;
            return false;
        }
        struct stat st {};
        // lstat does not follow links, so a symbolic link is not a regular file here and is left
        // out. So is a file that vanished after the walk listed it.
        if (::lstat(entry.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // A file of exactly 524288 bytes is still taken; a larger one is skipped and does not
        // count towards the file limit.
        if (size > kMaxIndexedBytes) return true;
        collected.push_back(CollectedFile{std::move(relative), entry.path, modified_of(st), size});
        return true;
    });
    return collected;
}

}  // namespace

std::vector<Symbol> symbol_kinds(const CollectedFile& file) {
    const auto bytes = read_whole_file(file.absolute);
    if (!bytes) return {};
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Checked before the parse, so the names cut from this text are valid UTF-8 as well.
    if (!utf8::is_valid(text)) return {};
    const auto grammar = language_for_path(file.relative);
    if (!grammar) return {};
    // Nodes point into the tree, so it has to stay alive until symbols_of returns.
    const Tree tree = parse(*grammar, text);
    if (!tree) return {};
    return symbols_of(ts_tree_root_node(tree.get()), text, file.relative);
}

SymbolIndex index_symbols(const fs::path& folder, const framework::Clock& clock) {
    {
        auto& cache = index_cache();
        std::lock_guard lock(cache.mutex);
        const auto it = cache.entries.find(folder);
        // The caller gets a copy made under the lock, so a later refresh cannot change it. An
        // entry aged exactly kIndexFresh is already stale.
        if (it != cache.entries.end() && clock.steady_now() - it->second.stored < kIndexFresh)
            return it->second.index;
    }
    SymbolIndex index;
    // Runs without a lock, so two callers with a stale entry may both walk the folder; the one
    // that finishes last leaves its index in the cache.
    const std::vector<CollectedFile> collected = collect(folder, index.partial);

    // Points into collected, which must not change from here on.
    std::vector<const CollectedFile*> to_parse;
    {
        auto& cache = file_cache();
        std::lock_guard lock(cache.mutex);
        // Looked up with find, so a folder not seen before gets no empty entry at this stage.
        const auto known = cache.folders.find(folder);
        for (const CollectedFile& file : collected) {
            if (known != cache.folders.end()) {
                const auto hit = known->second.find(file.relative);
                if (hit != known->second.end() && hit->second.size == file.size &&
                    hit->second.modified == file.modified) {
                    index.files[file.relative] = hit->second.symbols;
                    continue;
                }
            }
            to_parse.push_back(&file);
        }
    }

    std::vector<std::vector<Symbol>> parsed;
    parsed.reserve(to_parse.size());
    // Parsed outside the lock, so a slow file does not hold up callers indexing other folders.
    // parsed[i] belongs to to_parse[i], and the loop below relies on that.
    for (const CollectedFile* file : to_parse) parsed.push_back(symbol_kinds(*file));

    {
        auto& cache = file_cache();
        std::lock_guard lock(cache.mutex);
        auto& files = cache.folders[folder];
        for (std::size_t i = 0; i < to_parse.size(); ++i) {
            const CollectedFile& file = *to_parse[i];
            // Copied into the index before the next line moves it into the cache; in the other
            // order the index would receive an emptied list.
            index.files[file.relative] = parsed[i];
            // A file that could not be read or parsed is kept too, with no symbols, and is not
            // tried again until its size or time changes. Both values were taken before the read,
            // so a later write that alters either shows up as a mismatch at the next walk.
            files[file.relative] = CachedFile{file.modified, file.size, std::move(parsed[i])};
        }
        // Drops files the walk no longer delivered, such as deleted ones, so the cache does not
        // grow with files that are gone.
        std::erase_if(files, [&](const auto& entry) { return !index.files.contains(entry.first); });
    }
    {
        auto& cache = index_cache();
        std::lock_guard lock(cache.mutex);
        // The time is taken after the work, so a slow walk does not use up part of the fresh
        // period.
        cache.entries[folder] = IndexEntry{clock.steady_now(), index};
    }
    return index;
}

namespace {

std::string lower_case(std::string_view text) {
    std::string out;
    // Uses ICU so that letters outside ASCII fold too, "É" to "é". The root locale keeps the
    // result independent of the user's language; Turkish rules would turn "I" into a dotless i.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace

// Makes one pass with two lists, because an exact match may come after many partial ones. Exact
// means equal in case too: for "config", a symbol "Config" goes to the containing list. An empty
// name is contained in all names, so it brings up to kMaxFound symbols.
std::vector<Symbol> find_symbols(const SymbolIndex& index, std::string_view name) {
    std::vector<Symbol> exact;
    std::vector<Symbol> containing;
    const std::string wanted = lower_case(name);
    for (const auto& [path, symbols] : index.files) {
        for (const Symbol& symbol : symbols) {
            // Leaves this file's symbols only; the files after it stop here at their first symbol.
            if (exact.size() >= kMaxFound) break;
            // The else keeps an exact match out of the second list, so it is not returned twice. A
            // full containing list does not end the search for exact ones.
            if (symbol.name == name) exact.push_back(symbol);
            else if (containing.size() < kMaxFound &&
                     lower_case(symbol.name).find(wanted) != std::string::npos)
                containing.push_back(symbol);
        }
    }
    for (Symbol& symbol : containing) {
        // Partial matches only fill the room left over: after 48 exact ones, at most 2 follow.
        if (exact.size() >= kMaxFound) break;
        exact.push_back(std::move(symbol));
    }
    return exact;
}

MapFileEntry map_file_entry(const std::string& path, const std::vector<Symbol>& symbols) {
    MapFileEntry entry{path, {}, 0};
    for (std::size_t i = 0; i < symbols.size() && i < kMapNames; ++i) entry.names.push_back(symbols[i].name);
    // With 15 symbols, 12 names are listed and more is 3. The comparison guards the unsigned
    // subtraction, which would wrap around for a shorter list.
    entry.more = symbols.size() > kMapNames ? symbols.size() - kMapNames : 0;
    return entry;
}

ProjectMap count_languages(const SymbolIndex& index) {
    ProjectMap map;
    map.partial = index.partial;
    std::map<std::string, std::uint64_t> counts;
    // Points at the index's own entries, so sorting moves pointers instead of symbol lists. The
    // const key in the type matters: without it, the address would not convert.
    std::vector<const std::pair<const std::string, std::vector<Symbol>>*> with_symbols;
    for (const auto& file : index.files) {
        const std::string& path = file.first;
        const auto dot = path.rfind('.');
        std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
        // "App.TSX" and "main.tsx" are counted together. Extensions of one grammar, such as "js"
        // and "mjs", stay apart.
        for (char& c : ext)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        ++counts[ext];
        // A file without symbols counts towards its extension but is not listed in the map.
        if (!file.second.empty()) with_symbols.push_back(&file);
    }
    for (auto& [ext, count] : counts) map.languages.push_back(LanguageCount{ext, count});
    // The map's order is the extensions' byte order already; the stable sort keeps it for equal counts.
    std::stable_sort(map.languages.begin(), map.languages.end(),
                     [](const LanguageCount& a, const LanguageCount& b) { return a.files > b.files; });
    // Files with the most symbols come first, and equal counts keep path order, so the cut to
    // kMapFiles gives the same files for the same index.
    std::stable_sort(with_symbols.begin(), with_symbols.end(),
                     [](const auto* a, const auto* b) { return a->second.size() > b->second.size(); });
    for (std::size_t i = 0; i < with_symbols.size() && i < kMapFiles; ++i)
        map.files.push_back(map_file_entry(with_symbols[i]->first, with_symbols[i]->second));
    return map;
}

namespace {

// Turns runs of white space into single spaces, so an error spanning several lines reads as one.
// The limit counts characters, not bytes, so the cut cannot fall inside a character.
std::string snippet(std::string_view text) {
    std::string joined;
    for (std::string_view piece : white_space::split(text)) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    std::size_t characters = 0;
    std::size_t end = 0;
    utf8::each_character(joined, [&](std::int32_t, std::size_t offset, std::size_t length) {
        // After the limit, end stays where it is while the remaining characters pass by. For 45
        // characters of two bytes each, it stops at 80.
        if (characters < kSnippetCharacters) {
            ++characters;
            end = offset + length;
        }
    });
    joined.resize(end);
    return joined;
}

}  // namespace

std::vector<SyntaxProblem> syntax_problems(std::string_view path, std::string_view text) {
    const auto grammar = language_for_path(path);
    if (!grammar) return {};
    const Tree tree = parse(*grammar, text);
    if (!tree) return {};
    std::vector<SyntaxProblem> problems;
    std::vector<TSNode> stack{ts_tree_root_node(tree.get())};
    std::vector<TSNode> children;
    while (!stack.empty()) {
        // Nodes pop in document order, so the limit keeps the earliest problems.
        if (problems.size() >= kMaxProblems) break;
        const TSNode node = stack.back();
        stack.pop_back();
        const std::uint64_t line = std::uint64_t{ts_node_start_point(node).row} + 1;
        // A missing node is one the parser put in to recover; it covers no text, so its type is
        // named instead: a node of type ")" gives missing ")".
        if (ts_node_is_missing(node)) {
            problems.push_back(SyntaxProblem{line, "missing \"" + std::string(ts_node_type(node)) + "\""});
        } else if (ts_node_is_error(node)) {
            // The children of an error node are not visited, so one faulty stretch gives one
            // problem. A range that node_text refuses is treated like an empty one and reported as
            // an unexpected end.
            const std::string cut = snippet(node_text(node, text).value_or(""));
            problems.push_back(SyntaxProblem{line, cut.empty() ? "unexpected end" : "unexpected \"" + cut + "\""});
        } else if (ts_node_has_error(node)) {
            // Only subtrees that contain an error are entered, so for a text without errors the
            // walk ends at the root.
            push_children_reversed(node, children, [&](TSNode child) { stack.push_back(child); });
        }
    }
    std::stable_sort(problems.begin(), problems.end(),
                     [](const SyntaxProblem& a, const SyntaxProblem& b) { return a.line < b.line; });
    return problems;
}

}  // namespace velmoran::project_symbols
