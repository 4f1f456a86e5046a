// The symbol index, the symbol search, the project map and the syntax check: the grammars themselves,
// per-language fixtures, the caches on an injected clock, the file limits, and the commands on the
// headless core.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tree_sitter/api.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "framework/clock.h"
#include "json/writer.h"
#include "projects/support.h"
#include "projects/symbols.h"

namespace velmoran::projects::test {
namespace {

namespace ps = velmoran::project_symbols;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- the grammars ------------------------------------------------------------------------------

TEST(SymbolGrammars, EveryGrammarLoadsIntoAParser) {
    for (const ps::Grammar grammar : ps::kGrammars) {
        SCOPED_TRACE(std::string(ps::grammar_name(grammar)));
        const TSLanguage* language = ps::language(grammar);
        // Has to stop the test, because the version call below reads through the pointer.
        ASSERT_NE(language, nullptr);
        const std::uint32_t abi = ts_language_abi_version(language);
        // The tree-sitter library loads only grammars whose ABI version lies in this range.
        // Checking both ends tells a grammar that is too old from one that is too new, where
        // `ts_parser_set_language` would just answer false.
        EXPECT_GE(abi, TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION);
        EXPECT_LE(abi, TREE_SITTER_LANGUAGE_VERSION);
        TSParser* parser = ts_parser_new();
        // An EXPECT and not an ASSERT, so the parser is deleted even when the grammar is turned
        // down.
        EXPECT_TRUE(ts_parser_set_language(parser, language));
        ts_parser_delete(parser);
    }
}

// The node kinds and fields that the extraction tables name and the fixtures below rely on: a grammar
// update that renames one would otherwise turn into quietly missing symbols.
TEST(SymbolGrammars, KnowTheNodeKindsAndFieldsTheTablesUse) {
    const std::vector<std::string> js_kinds = {"program", "export_statement", "lexical_declaration",
                                               "variable_declaration", "variable_declarator", "arrow_function",
                                               "function_expression", "function_declaration",
                                               "generator_function_declaration", "class_declaration",
                                               "class_body", "method_definition"};
    // The TypeScript grammars are checked for all the JavaScript kinds plus their own, and the
    // same list serves TypeScript and Tsx.
    std::vector<std::string> ts_kinds = js_kinds;
    for (const char* kind : {"interface_declaration", "interface_body", "object_type", "type_alias_declaration",
                             "enum_declaration", "abstract_class_declaration", "method_signature",
                             "internal_module"})
        ts_kinds.push_back(kind);
    const struct {
        ps::Grammar grammar;
        std::vector<std::string> kinds;
        std::vector<std::string> fields;
    } cases[] = {
        {ps::Grammar::JavaScript, js_kinds, {"name", "value"}},
        {ps::Grammar::TypeScript, ts_kinds, {"name", "value"}},
        {ps::Grammar::Tsx, ts_kinds, {"name", "value"}},
        {ps::Grammar::Python,
         {"module", "function_definition", "class_definition", "block", "decorated_definition"},
         {"name"}},
        {ps::Grammar::Rust,
         {"source_file", "function_item", "struct_item", "enum_item", "trait_item", "type_item", "const_item",
          "static_item", "mod_item", "impl_item", "declaration_list"},
         {"name"}},
        {ps::Grammar::Html, {"document", "element", "ERROR"}, {}},
        {ps::Grammar::Css, {"stylesheet", "rule_set", "ERROR"}, {}},
        {ps::Grammar::Json, {"document", "object", "pair", "ERROR"}, {"key", "value"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(ps::grammar_name(c.grammar)));
        const TSLanguage* language = ps::language(c.grammar);
        // The lookup answers 0 for a name the grammar does not know. The last argument asks for
        // named nodes, so a keyword or sign with the same spelling does not count. ERROR is not a
        // rule of any grammar: the library itself knows it, and the lookup gives it a number other
        // than 0.
        for (const std::string& kind : c.kinds)
            EXPECT_NE(ts_language_symbol_for_name(language, kind.data(), static_cast<uint32_t>(kind.size()), true),
                      0)
                << "node kind " << kind;
        // Field ids start at 1, so 0 again means that the grammar has no such field.
        for (const std::string& field : c.fields)
            EXPECT_NE(ts_language_field_id_for_name(language, field.data(), static_cast<uint32_t>(field.size())), 0)
                << "field " << field;
    }
}

TEST(SymbolGrammars, ChosenByFileName) {
    // The extension is what follows the last dot of the file name, or the whole name when it has
    // no dot: `dir/py` is Python, while `a.py.bak` and `src.py/readme` are nothing. Case does not
    // matter, and a backslash separates folders too. The `tsconfig` and `jsconfig` files and those
    // under `.vscode` get no grammar despite their `.json` ending, as such files commonly hold
    // comments, which strict JSON does not allow.
    const struct {
        const char* path;
        std::optional<ps::Grammar> grammar;
    } cases[] = {
        {"tsconfig.json", std::nullopt},
        {"packages/web/jsconfig.base.json", std::nullopt},
        {".vscode/settings.json", std::nullopt},
        {"sub/.VSCODE/launch.json", std::nullopt},
        {"a.jsonc", std::nullopt},
        {"TSConfig.app.json", std::nullopt},
        {"Main.TS", ps::Grammar::TypeScript},
        {"src\\App.JSX", ps::Grammar::JavaScript},
        {"x.mts", ps::Grammar::TypeScript},
        {"x.cts", ps::Grammar::TypeScript},
        {"x.cjs", ps::Grammar::JavaScript},
        {"x.mjs", ps::Grammar::JavaScript},
        {"view.tsx", ps::Grammar::Tsx},
        {"page.htm", ps::Grammar::Html},
        {"index.html", ps::Grammar::Html},
        {"site.css", ps::Grammar::Css},
        {"lib.rs", ps::Grammar::Rust},
        {"tool.py", ps::Grammar::Python},
        {"package.json", ps::Grammar::Json},
        {"json", ps::Grammar::Json},
        {"dir/py", ps::Grammar::Python},
        {"notes.txt", std::nullopt},
        {"Makefile", std::nullopt},
        {"a.py.bak", std::nullopt},
        {"src.py/readme", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ps::language_for_path(c.path), c.grammar) << c.path;
}

// ---- extraction per language -------------------------------------------------------------------

struct Found {
    std::string name;
    std::string kind;
    std::uint64_t line;
    // ElementsAre compares whole entries with this operator, so a right name with a wrong kind or
    // line fails. The path is not part of it because `found_in` checks that itself.
    bool operator==(const Found&) const = default;
};
// GoogleTest prints through this operator when a match fails, for example `handler/function@1`;
// without it the message would show raw bytes.
std::ostream& operator<<(std::ostream& out, const Found& f) {
    return out << f.name << "/" << f.kind << "@" << f.line;
}

// Symbols are read from the disk, so the text is written first and the file entry is then built by
// hand, without a walk through the folder. `relative` has to come back unchanged in each symbol,
// since the index and the replies name files by it.
std::vector<Found> found_in(const fs::path& folder, const std::string& relative, std::string_view text) {
    put(folder / relative, text);
    std::vector<Found> out;
    for (const ps::Symbol& s : ps::symbol_kinds(ps::CollectedFile{relative, folder / relative, {}, text.size()})) {
        EXPECT_EQ(s.path, relative);
        out.push_back(Found{s.name, s.kind, s.line});
    }
    return out;
}

TEST(SymbolKinds, JavaScriptTopLevelDeclarationsOnly) {
    testing::TempDir dir;
    const auto found = found_in(dir.path(), "src/a.js",
                                "export const handler = async (event) => {\n"
                                "  const inner = 1;\n"
                                "  return inner;\n"
                                "};\n"
                                "const limit = 5;\n"
                                "function outer() {\n"
                                "  const nested = () => 1;\n"
                                "  function deep() {}\n"
                                "}\n"
                                "class Widget {\n"
                                "  render() {}\n"
                                "}\n"
                                "export function* gen() {}\n"
                                "let later, make = function () {};\n"
                                "if (x) { var hidden = 1; }\n");
    EXPECT_THAT(found, ElementsAre(Found{"handler", "function", 1}, Found{"limit", "const", 5},
                                   Found{"outer", "function", 6}, Found{"Widget", "class", 10},
                                   Found{"render", "method", 11}, Found{"gen", "function", 13},
                                   Found{"later", "const", 14}, Found{"make", "function", 14}));
}

TEST(SymbolKinds, TypeScriptTypesInterfacesAndClasses) {
    testing::TempDir dir;
    const auto found = found_in(dir.path(), "src/shapes.ts",
                                "interface Shape {\n"
                                "  area(): number;\n"
                                "}\n"
                                "type Id = string;\n"
                                "enum Color { Red }\n"
                                "abstract class Base {}\n"
                                "export class Circle extends Base {\n"
                                "  run(): void {}\n"
                                "}\n"
                                "export default function main() {}\n"
                                "export const ratio: number = 2;\n");
    EXPECT_THAT(found, ElementsAre(Found{"Shape", "interface", 1}, Found{"area", "method", 2},
                                   Found{"Id", "type", 4}, Found{"Color", "enum", 5}, Found{"Base", "class", 6},
                                   Found{"Circle", "class", 7}, Found{"run", "method", 8},
                                   Found{"main", "function", 10}, Found{"ratio", "const", 11}));
    // The tsx grammar shares the tables; JSX in a value does not hide the declaration.
    EXPECT_THAT(found_in(dir.path(), "src/view.tsx", "export const View = () => <div>hi</div>;\n"),
                ElementsAre(Found{"View", "function", 1}));
}

TEST(SymbolKinds, PythonMethodsAreFunctionsAndDecoratedOnesAreFound) {
    testing::TempDir dir;
    const auto found = found_in(dir.path(), "pkg/store.py",
                                "import os\n"
                                "LIMIT = 3\n"
                                "class Store:\n"
                                "    def get(self):\n"
                                "        def helper():\n"
                                "            pass\n"
                                "        return 1\n"
                                "\n"
                                "@cached\n"
                                "def load():\n"
                                "    pass\n"
                                "\n"
                                "def top():\n"
                                "    def inner(): pass\n");
    EXPECT_THAT(found, ElementsAre(Found{"Store", "class", 3}, Found{"get", "function", 4},
                                   Found{"load", "function", 10}, Found{"top", "function", 13}));
}

TEST(SymbolKinds, RustItemsInsideImplAndMod) {
    testing::TempDir dir;
    // `impl` and `mod` blocks are entered but give no entry of their own: `new` and `helper`
    // appear, `util` does not. The trait is listed without its `area` signature. A `static` is
    // reported with the kind "const", and `nested` stays out because function bodies are not
    // searched.
    const auto found = found_in(dir.path(), "src/lib.rs",
                                "struct Point { x: i32 }\n"
                                "enum Dir { Up }\n"
                                "trait Shape { fn area(&self) -> f64; }\n"
                                "impl Point { fn new() -> Self { Point { x: 0 } } }\n"
                                "mod util { pub fn helper() {} }\n"
                                "static COUNT: i32 = 0;\n"
                                "const MAX: i32 = 9;\n"
                                "type Alias = i32;\n"
                                "fn main() { fn nested() {} }\n");
    EXPECT_THAT(found, ElementsAre(Found{"Point", "struct", 1}, Found{"Dir", "enum", 2}, Found{"Shape", "trait", 3},
                                   Found{"new", "function", 4}, Found{"helper", "function", 5},
                                   Found{"COUNT", "const", 6}, Found{"MAX", "const", 7}, Found{"Alias", "type", 8},
                                   Found{"main", "function", 9}));
}

TEST(SymbolKinds, MarkupStylesAndDataYieldNothing) {
    testing::TempDir dir;
    // The script holds a real function, and the other two texts contain the names of node kinds as
    // plain data. None of this may count, neither embedded code nor a matching word. Such files
    // still have a grammar, since the syntax check uses it.
    EXPECT_THAT(found_in(dir.path(), "a.html", "<script>function f() {}</script>"), IsEmpty());
    EXPECT_THAT(found_in(dir.path(), "a.css", ".function_declaration { color: red }"), IsEmpty());
    EXPECT_THAT(found_in(dir.path(), "a.json", "{\"name\": \"function_item\"}"), IsEmpty());
    // Not UTF-8, and a file gone before it was read.
    EXPECT_THAT(found_in(dir.path(), "bad.py", "def ok():\n    pass\n# \xff\xfe\n"), IsEmpty());
    // This file was never written. A file can vanish between the walk and the read, and it then
    // counts as one without symbols instead of failing the whole index.
    EXPECT_THAT(ps::symbol_kinds(ps::CollectedFile{"gone.py", dir.path() / "gone.py", {}, 0}), IsEmpty());
}

// ---- the search --------------------------------------------------------------------------------

ps::Symbol sym(const std::string& name, const std::string& path, std::uint64_t line = 1) {
    // The kind is fixed because neither the search nor the map tests below look at it; they tell
    // entries apart by name and path.
    return ps::Symbol{name, "function", path, line};
}

// Flattens the results to `name@path`, so one matcher checks both the choice and the order.
std::vector<std::string> names_and_paths(const std::vector<ps::Symbol>& found) {
    std::vector<std::string> out;
    for (const auto& s : found) out.push_back(s.name + "@" + s.path);
    return out;
}

TEST(SymbolSearch, ExactMatchesFirstThenContainingOnesInIndexOrder) {
    ps::SymbolIndex index;
    index.files["a.js"] = {sym("parseFile", "a.js", 1), sym("ParseError", "a.js", 2)};
    index.files["b.js"] = {sym("Parse", "b.js")};
    index.files["c.js"] = {sym("render", "c.js")};
    index.files["z.js"] = {sym("parse", "z.js")};
    // Exact means equal with case, so for "parse" only `z.js` leads. `Parse` in `b.js` merely
    // contains the text when case is ignored, and it stays in its place by path.
    EXPECT_THAT(names_and_paths(ps::find_symbols(index, "parse")),
                ElementsAre("parse@z.js", "parseFile@a.js", "ParseError@a.js", "Parse@b.js"));
    // With the capital letter the roles change: `Parse` now leads and `parse` falls back to the
    // end, although the set of matches is the same.
    EXPECT_THAT(names_and_paths(ps::find_symbols(index, "Parse")),
                ElementsAre("Parse@b.js", "parseFile@a.js", "ParseError@a.js", "parse@z.js"));
    EXPECT_THAT(ps::find_symbols(index, "nothing"), IsEmpty());
    EXPECT_THAT(ps::find_symbols(ps::SymbolIndex{}, "parse"), IsEmpty());
}

TEST(SymbolSearch, UnicodeCaseAndTheFiftyLimit) {
    ps::SymbolIndex index;
    index.files["a.py"] = {sym("ÉcoleRoute", "a.py"), sym("Straße", "a.py")};
    // The É in the index must match the é that was typed, which a folding of ASCII letters alone
    // would miss.
    EXPECT_THAT(names_and_paths(ps::find_symbols(index, "écoler")), ElementsAre("ÉcoleRoute@a.py"));
    // The typed word holds the capital sharp s, U+1E9E, whose lower-case form is the ß in the
    // index.
    EXPECT_THAT(names_and_paths(ps::find_symbols(index, "STRAẞE")), ElementsAre("Straße@a.py"));

    ps::SymbolIndex many;
    for (int i = 0; i < 60; ++i) {
        // Two digits with a leading zero make the path order equal to the number order, which the
        // last check relies on.
        const std::string path = fmt::format("f{:02}.js", i);
        many.files[path] = {sym("handlerX", path)};
    }
    many.files["zz.js"] = {sym("handler", "zz.js")};
    const auto found = ps::find_symbols(many, "handler");
    ASSERT_EQ(found.size(), ps::kMaxFound);
    EXPECT_EQ(found.front().path, "zz.js");  // the exact match leads although its path is last
    // The exact match takes one of the 50 places, which leaves 49 for the others: `f00.js` to
    // `f48.js`.
    EXPECT_EQ(found.back().path, "f48.js");
}

// ---- the map -----------------------------------------------------------------------------------

TEST(SymbolMap, FileEntriesByCountThenPath) {
    ps::SymbolIndex index;
    auto fill = [&](const std::string& path, int count) {
        // Asking for the list creates the entry, so a count of 0 still leaves a file in the index.
        // That is how `page.html` gets there without symbols.
        auto& list = index.files[path];
        for (int i = 0; i < count; ++i) list.push_back(sym(fmt::format("n{}", i), path, i + 1));
    };
    fill("b.ts", 7);
    fill("a.ts", 7);
    fill("big.py", 30);
    fill("twelve.rs", 12);
    fill("page.html", 0);
    const ps::ProjectMap map = ps::count_languages(index);
    // Four of the five files: `page.html` has nothing to show and is left out here, although it
    // counts as a language below.
    ASSERT_EQ(map.files.size(), 4u);
    EXPECT_EQ(map.files[0].path, "big.py");
    EXPECT_EQ(map.files[0].names.size(), 12u);
    EXPECT_EQ(map.files[0].names.front(), "n0");
    EXPECT_EQ(map.files[0].names.back(), "n11");
    // 30 symbols less the 12 names shown.
    EXPECT_EQ(map.files[0].more, 18u);
    EXPECT_EQ(map.files[1].path, "twelve.rs");
    // Exactly 12 symbols fit without a rest, so `more` starts only with the thirteenth.
    EXPECT_EQ(map.files[1].more, 0u);
    // Both `.ts` files have 7 symbols, so the path decides, although `b.ts` was filled in first.
    EXPECT_EQ(map.files[2].path, "a.ts");
    EXPECT_EQ(map.files[3].path, "b.ts");
    ASSERT_EQ(map.languages.size(), 4u);  // the html file counts although it has no symbol
    // Two files put `ts` first. The other three extensions have one file each and follow by name:
    // html, py, rs.
    EXPECT_EQ(map.languages[0].extension, "ts");
    EXPECT_EQ(map.languages[3].extension, "rs");

    ps::SymbolIndex wide;
    // One file more than the map shows. All have a single symbol, so the path alone orders them
    // and `m40.py` is the one dropped.
    for (int i = 0; i < 41; ++i) {
        const std::string path = fmt::format("m{:02}.py", i);
        wide.files[path] = {sym("f", path)};
    }
    const ps::ProjectMap capped = ps::count_languages(wide);
    EXPECT_EQ(capped.files.size(), ps::kMapFiles);
    EXPECT_EQ(capped.files.back().path, "m39.py");
}

// ---- syntax ------------------------------------------------------------------------------------

std::vector<std::string> problems(std::string_view path, std::string_view text) {
    // Line and message in one string, so that a test checks both with a single matcher.
    std::vector<std::string> out;
    for (const auto& p : ps::syntax_problems(path, text)) out.push_back(fmt::format("{}: {}", p.line, p.message));
    return out;
}

TEST(SyntaxCheck, MissingAndUnexpectedTexts) {
    // The parser repairs the text by putting in the sign it expects. The message names that sign,
    // and the line is the place where it belongs.
    EXPECT_THAT(problems("a.js", "let x = (1;\n"), ElementsAre("1: missing \")\""));
    EXPECT_THAT(problems("data.json", "{\"a\": 1"), ElementsAre("1: missing \"}\""));
    // White space runs, line breaks included, become one space.
    EXPECT_THAT(problems("a.js", "@@@@\n\n\n   ###"), ElementsAre("1: unexpected \"@@@@ ###\""));
    // Forty characters, not bytes.
    auto repeat = [](std::string_view piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    // 50 letters of two bytes each are cut to 40 letters, which is 80 bytes. A limit counted in
    // bytes would have kept only 20 of them.
    EXPECT_THAT(problems("a.json", "{\"a\": 1} " + repeat("é", 50)),
                ElementsAre("1: unexpected \"" + repeat("é", 40) + "\""));
    EXPECT_THAT(problems("a.py", "def ok():\n    return 1\n"), IsEmpty());
}

TEST(SyntaxCheck, TenProblemsInLineOrder) {
    std::string text;
    for (int i = 0; i < 15; ++i) text += fmt::format("def f{}():\n    return 1 +\n\n", i);
    const auto found = ps::syntax_problems("a.py", text);
    // 15 broken functions give 10 problems. The loop below shows that the first ten are kept, one
    // for each function.
    ASSERT_EQ(found.size(), ps::kMaxProblems);
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].line, 2 + 3 * i);
        EXPECT_EQ(found[i].message, "unexpected \"return 1 +\"");
    }
}

TEST(SyntaxCheck, NothingToCheckGivesNoProblems) {
    // No grammar fits the file name, so no text can be wrong, however odd it looks.
    EXPECT_THAT(problems("notes.txt", "{{{ ((( not code"), IsEmpty());
    // These two would fail as strict JSON, but their names get no grammar. Without that exception
    // each comment in such a file would be reported.
    EXPECT_THAT(problems("tsconfig.json", "{ \"compilerOptions\": { // comment\n"), IsEmpty());
    EXPECT_THAT(problems(".vscode/settings.json", "{,,}"), IsEmpty());
    // This name does have a grammar. Empty text is accepted on its own account, although a JSON
    // document without a value is not valid.
    EXPECT_THAT(problems("a.json", ""), IsEmpty());
}

// ---- the index and the commands on the headless core -------------------------------------------

class SymbolCommands : public ProjectTree {
protected:
    SymbolCommands() : ProjectTree(options()) {}
    // Static because the constructor calls it to build the argument of its base class, before this
    // object's own members exist.
    static testing::TestApp::Options options() {
        testing::TestApp::Options o;
        o.clock = clock_;
        return o;
    }

    json::Value find(const std::string& id, std::string_view name) {
        auto value = json::parse(call("project_find_symbol", id, "\"name\":" + json_text(name)));
        EXPECT_TRUE(value.has_value());
        // A refusal is not JSON, so the parse fails here. The failure is recorded and a null value
        // goes back, which keeps the caller from reading an empty result.
        return value ? *value : json::Value();
    }
    std::vector<std::string> found_names(const std::string& id, std::string_view name) {
        std::vector<std::string> out;
        const json::Value reply = find(id, name);
        // Gives back one odd entry instead of an empty list, since a test that expects no symbols
        // would otherwise pass on a broken reply.
        if (!reply.get("symbols")) return {"no symbols: " + json::to_text(reply)};
        for (const auto& s : reply.get("symbols")->as_array()) out.push_back(s.get("name")->as_string());
        return out;
    }

    // One clock for all: the caches are the process's, told apart by the tests' own folders.
    inline static std::shared_ptr<framework::ManualClock> clock_ = std::make_shared<framework::ManualClock>();
    // Does not own the clock; the static pointer above keeps it alive for all the tests.
    framework::ManualClock* clock = clock_.get();
};

TEST_F(SymbolCommands, FindsSymbolsWithKeysInOrder) {
    put(project / "src/a.js", "export const handler = async (e) => e;\nfunction parse() {}\n");
    // The folder `build` is passed over like `node_modules`, but the file `build.rs` in the root
    // is not: the rule is for folder names, not for a matching start.
    put(project / "build/gen.rs", "fn parse_generated() {}\n");
    put(project / "build.rs", "fn parse_build() {}\n");
    put(project / "node_modules/x/index.js", "function parseDep() {}\n");
    const std::string id = open();
    // The name is trimmed before the search, so " parse " finds the exact match first, and
    // `parse_build` follows although its path comes earlier. The comparison is on the raw text,
    // which also pins the order of the keys.
    EXPECT_EQ(call("project_find_symbol", id, "\"name\":\" parse \""),
              "{\"symbols\":[{\"name\":\"parse\",\"kind\":\"function\",\"path\":\"src/a.js\",\"line\":2},"
              "{\"name\":\"parse_build\",\"kind\":\"function\",\"path\":\"build.rs\",\"line\":1}],"
              "\"partial\":false}");
}

TEST_F(SymbolCommands, NameIsCheckedBeforeTheProject) {
    const std::string id = open();
    const struct {
        std::string name;
        bool accepted;
    } cases[] = {{"", false}, {"   \u3000 ", false}, {std::string(201, 'a'), false},
                 {" " + std::string(200, 'a') + " ", true}, {"x", true}};
    for (const auto& c : cases) {
        const std::string payload = "\"name\":" + json_text(c.name);
        if (c.accepted) {
            EXPECT_EQ(call("project_find_symbol", id, payload), "{\"symbols\":[],\"partial\":false}");
        } else {
            EXPECT_EQ(call("project_find_symbol", id, payload), "rejected: Give the name to look for.");
            // Both the name and the project are wrong here, and the name's text wins. The order of
            // the two checks shows in what the caller sees.
            EXPECT_EQ(call("project_find_symbol", "no-such-id", payload), "rejected: Give the name to look for.");
        }
    }
    EXPECT_EQ(call("project_find_symbol", "no-such-id", "\"name\":\"x\""),
              "rejected: This project isn't in the list any more.");
    EXPECT_EQ(call("project_map", "no-such-id"), "rejected: This project isn't in the list any more.");
}

// Sets a file's modification time back to what it was, so only its content differs.
void set_modified(const fs::path& path, const struct stat& before) {
    // `utimensat` takes the access time first and the modification time second. Both come from the
    // same `stat`, down to the nanosecond, so the file looks untouched to a cache that compares
    // times.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(SymbolCommands, CachesServeOldSymbolsUntilSizeOrTimeChanges) {
    const fs::path file = project / "a.py";
    // `alpha` and `omega` have the same length, so the rewrite below leaves the size alone and
    // only the content differs.
    put(file, "def alpha(): pass\n");
    const std::string id = open();
    EXPECT_THAT(found_names(id, "alpha"), ElementsAre("alpha"));

    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    put(file, "def omega(): pass\n");  // the same size
    set_modified(file, before);

    // Two caches are at work: the index of a project is kept for 10 seconds, and the symbols of a
    // file until its size or time changes. After 9 seconds no new walk has taken place.
    clock->advance(std::chrono::seconds(9));  // the kept index
    EXPECT_THAT(found_names(id, "alpha"), ElementsAre("alpha"));
    // 14 seconds after the first search the index is built anew, but size and time are the same,
    // so the old symbols are taken over and `omega` stays unknown.
    clock->advance(std::chrono::seconds(5));  // a new walk, the kept file
    EXPECT_THAT(found_names(id, "alpha"), ElementsAre("alpha"));
    EXPECT_THAT(found_names(id, "omega"), IsEmpty());

    struct stat later = before;
    // One minute later on the file's own time stamp, which has nothing to do with the manual
    // clock. The size is still the same, so the time alone must cause the new read.
    later.st_mtim.tv_sec += 60;
    set_modified(file, later);
    EXPECT_THAT(found_names(id, "omega"), IsEmpty());  // still the kept index
    // The index dates from the walk at 14 seconds and is now exactly 10 seconds old, which is
    // enough to replace it.
    clock->advance(std::chrono::seconds(10));
    EXPECT_THAT(found_names(id, "omega"), ElementsAre("omega"));
    EXPECT_THAT(found_names(id, "alpha"), IsEmpty());

    // A removed file leaves the index at its next walk.
    fs::remove(file);
    // The last walk was at 24 seconds, so another full 10 are needed before the removal can be
    // noticed.
    clock->advance(std::chrono::seconds(10));
    EXPECT_THAT(found_names(id, "omega"), IsEmpty());
}

TEST_F(SymbolCommands, FileLimitMakesTheIndexPartial) {
    fs::create_directories(project / "many");
    // The files are empty, so they count towards the limit and the languages but have no symbols
    // to show. Four digits with leading zeros make the byte order of the names equal to their
    // numbers.
    for (int i = 0; i < 6000; ++i) put(project / "many" / fmt::format("f{:04}.ts", i), "");
    const std::string id = open();
    // Reaching the limit is not an error: the first 5,000 files are answered and `partial` tells
    // the caller that some are missing.
    EXPECT_EQ(call("project_map", id), "{\"languages\":[[\"ts\",5000]],\"files\":[],\"partial\":true}");
    // Asks for the index directly, because the reply of the map does not say which files were
    // taken.
    const auto index = ps::index_symbols(project, *clock);
    EXPECT_TRUE(index.partial);
    EXPECT_EQ(index.files.size(), ps::kMaxIndexedFiles);
    EXPECT_EQ(index.files.rbegin()->first, "many/f4999.ts");  // the walk's byte order makes it repeatable
}

TEST_F(SymbolCommands, FilesWithoutGrammarDoNotCount) {
    // `docs` sorts before the Python files, so if the notes counted, they would use up the limit
    // of 5,000 before the walk reached any code.
    for (int i = 0; i < 6000; ++i) put(project / "docs" / fmt::format("n{:04}.md", i), "# x\n");
    for (int i = 0; i < 10; ++i) put(project / fmt::format("m{}.py", i), fmt::format("def f{}(): pass\n", i));
    const std::string id = open();
    const std::string reply = call("project_map", id);
    EXPECT_THAT(reply, ::testing::StartsWith("{\"languages\":[[\"py\",10]],\"files\":[{\"path\":\"m0.py\""));
    // `partial` stays false even though the walk passed more than 6,000 files.
    EXPECT_THAT(reply, ::testing::EndsWith("\"partial\":false}"));
}

TEST_F(SymbolCommands, SizeLimitIsInclusive) {
    auto sized = [&](std::uint64_t size, const std::string& name) {
        std::string text = "function " + name + "() {}\n";
        // Pads with spaces up to the last byte, which is the line break. For the 19 bytes of the
        // `fits` line the spaces number `size` - 20, so the file has exactly `size` bytes.
        text += std::string(size - text.size() - 1, ' ') + "\n";
        put(project / (name + ".js"), text);
    };
    sized(ps::kMaxIndexedBytes, "fits");
    sized(ps::kMaxIndexedBytes + 1, "over");
    const std::string id = open();
    // The file that is one byte too large is missing from the language count as well as from the
    // files. Even so `partial` is false: that flag does not stand for files left out by their
    // size.
    EXPECT_EQ(call("project_map", id),
              "{\"languages\":[[\"js\",1]],\"files\":[{\"path\":\"fits.js\",\"names\":[\"fits\"],\"more\":0}],"
              "\"partial\":false}");
}

TEST_F(SymbolCommands, MapCountsExtensionsAndShowsNamedFiles) {
    // Three spellings count as one extension: `A.TS` is put in lower case, and `util.test.ts` goes
    // by its last part only.
    for (const char* name : {"a.ts", "src/A.TS", "util.test.ts", "x.js", "y.js", "z.js"})
        put(project / name, "export function f() {}\n");
    put(project / "data.json", "{}\n");
    put(project / "bad.py", "\xff\xfe");  // counted, no symbols
    put(project / "tsconfig.json", "{}\n");
    put(project / "README.md", "# x\n");
    const std::string id = open();
    const auto map = json::parse(call("project_map", id));
    ASSERT_TRUE(map.has_value());
    // `js` and `ts` have three files each and `json` and `py` one each, so the name orders both
    // pairs. `tsconfig.json` has no grammar and does not add to `json`, and `README.md` is not
    // counted either.
    EXPECT_EQ(json::to_text(*map->get("languages")), "[[\"js\",3],[\"ts\",3],[\"json\",1],[\"py\",1]]");
    // Only the six files with the function `f` have names to show; `data.json` and `bad.py` count
    // as languages alone.
    EXPECT_EQ(map->get("files")->as_array().size(), 6u);
}

TEST_F(SymbolCommands, EmptyProjectAndSyntaxThroughDispatch) {
    const std::string id = open();
    // A project without files gives a complete answer with empty lists, not a refusal.
    EXPECT_EQ(call("project_map", id), "{\"languages\":[],\"files\":[],\"partial\":false}");
    EXPECT_EQ(call("project_find_symbol", id, "\"name\":\"x\""), "{\"symbols\":[],\"partial\":false}");
    // The syntax command takes the text itself and no project id, so it can check content that has
    // not been written to any file. The expected reply is escaped twice, once for JSON and once
    // for C++.
    EXPECT_EQ(app.invoke("project_syntax", "{\"path\":\"a.js\",\"text\":\"let x = (1;\"}"),
              "[{\"line\":1,\"message\":\"missing \\\")\\\"\"}]");
    EXPECT_EQ(app.invoke("project_syntax", "{\"path\":\"notes.txt\",\"text\":\"(((\"}"), "[]");
}

}  // namespace
}  // namespace velmoran::projects::test
