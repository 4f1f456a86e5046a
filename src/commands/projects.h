// projects.h (commands): opening, creating and changing projects, and reading, listing and searching
// their files, the guide and the outside terminal. The work lives in projects/; file work runs on the
// blocking pool.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "commands/command.h"
#include "projects/changes.h"
#include "projects/files.h"
#include "projects/search.h"
#include "projects/symbols.h"
#include "store/store.h"

namespace velmoran::commands::projects {

using store::Db;
using store::Project;
using velmoran::projects::FileContent;
using velmoran::projects::FolderListing;
using velmoran::projects::ProjectSearchResult;

// The answer has two layers: the Result holds an error or a value, and that value may itself be
// empty. A success alone doesn't prove there is a project, so test the inner optional before using
// it. project_create answers in the same shape.
boost::asio::awaitable<Result<std::optional<Project>>> project_pick(framework::App& app, Db& db);
boost::asio::awaitable<Result<std::optional<Project>>> project_create(framework::App& app, Db& db,
                                                                      std::string name);
// An absent value reaches the function as something other than an empty one: missing `checks` are
// nullopt, an empty list is a vector of size zero. As a sync command the whole update runs before
// the next call is taken.
Result<Project> project_update(Db& db, std::string id, std::optional<std::string> name,
                               std::optional<std::string> instructions,
                               std::optional<std::vector<std::string>> checks, std::optional<bool> verify);
// Shows the project folder, or a file or folder of it, in the system's file manager.
Result<void> project_reveal(framework::App& app, Db& db, std::string id, std::optional<std::string> path);
// The strings are taken by value so that the coroutine keeps them in its own frame, where they
// outlive the caller's while the task is suspended. `app` and `db` are references, so both have to
// live until the task ends. The same holds for the other tasks here.
boost::asio::awaitable<Result<FileContent>> project_read(framework::App& app, Db& db, std::string id,
                                                         std::string path, bool allow_secret);
boost::asio::awaitable<Result<FolderListing>> project_list(framework::App& app, Db& db, std::string id,
                                                           std::optional<std::string> path,
                                                           std::optional<std::uint64_t> depth);
boost::asio::awaitable<Result<ProjectSearchResult>> project_search(framework::App& app, Db& db,
                                                                   std::string id, std::string query,
                                                                   bool regex,
                                                                   std::optional<std::string> path);
// An error, no list, an empty list and a filled list are four different answers; treating no list
// as an empty one would lose a case.
boost::asio::awaitable<Result<std::optional<std::vector<std::string>>>> project_guide(framework::App& app,
                                                                                      Db& db, std::string id);
boost::asio::awaitable<Result<void>> project_terminal(framework::App& app, Db& db, std::string id);

// The AI's file changes: tested against the disk, applied with a checkpoint, undone from it.
boost::asio::awaitable<Result<project_changes::ApplyResult>> project_apply(
    framework::App& app, Db& db, std::string id, std::vector<project_changes::Change> changes);
boost::asio::awaitable<Result<std::optional<project_changes::PathStat>>> project_stat(framework::App& app, Db& db,
                                                                                      std::string id,
                                                                                      std::string path);
boost::asio::awaitable<Result<project_changes::UndoResult>> project_undo(framework::App& app, Db& db,
                                                                         std::string id, std::string checkpoint,
                                                                         bool force);

// Declarations by name, the project's map, and the syntax check of a text (which needs no project).
boost::asio::awaitable<Result<project_symbols::FoundSymbols>> project_find_symbol(framework::App& app, Db& db,
                                                                                 std::string id, std::string name);
boost::asio::awaitable<Result<project_symbols::ProjectMap>> project_map(framework::App& app, Db& db, std::string id);
// Returns a bare vector, so there is no way to report an error here: an empty one means only that
// no problem was listed. It is a sync command, so the time spent on a long text holds up the next
// call.
std::vector<project_symbols::SyntaxProblem> project_syntax(std::string path, std::string text);

// A function pointer carries no parameter names, so the strings after it name the parameters by
// position. Swapping two strings of one type, such as "id" and "checkpoint", would still fit the
// types, so keep them in the order of the declaration. The keys are the frontend's spelling:
// `allow_secret` is "allowSecret". The array's size is deduced, which needs every entry to be of
// one type. A new command also needs a row of the same kind in the catalogue of table.cpp, or the
// build stops there.
inline constexpr std::array kProjectCommands{
    task_command<"project_pick", &project_pick, "app", "db">(),
    task_command<"project_create", &project_create, "app", "db", "name">(),
    sync_command<"project_update", &project_update, "db", "id", "name", "instructions", "checks", "verify">(),
    sync_command<"project_reveal", &project_reveal, "app", "db", "id", "path">(),
    task_command<"project_read", &project_read, "app", "db", "id", "path", "allowSecret">(),
    task_command<"project_list", &project_list, "app", "db", "id", "path", "depth">(),
    task_command<"project_search", &project_search, "app", "db", "id", "query", "regex", "path">(),
    task_command<"project_guide", &project_guide, "app", "db", "id">(),
    task_command<"project_terminal", &project_terminal, "app", "db", "id">(),
    task_command<"project_apply", &project_apply, "app", "db", "id", "changes">(),
    task_command<"project_stat", &project_stat, "app", "db", "id", "path">(),
    task_command<"project_undo", &project_undo, "app", "db", "id", "checkpoint", "force">(),
    task_command<"project_find_symbol", &project_find_symbol, "app", "db", "id", "name">(),
    task_command<"project_map", &project_map, "app", "db", "id">(),
    sync_command<"project_syntax", &project_syntax, "path", "text">(),
};

}  // namespace velmoran::commands::projects

namespace velmoran::json {

// `projects` means velmoran::projects here: lookup from velmoran::json goes outwards to velmoran
// and doesn't enter velmoran::commands, where the namespace above lies.
template <>
struct Describe<projects::FileContent> {
    using T = projects::FileContent;
    // Each key is spelled out beside its member, so renaming a member leaves the JSON as it was,
    // while changing a string changes what the frontend has to read.
    static constexpr auto record = json::record<T>(
        "FileContent", json::field("path", &T::path), json::field("text", &T::text),
        json::field("bytes", &T::bytes), json::field("hash", &T::hash), json::field("bom", &T::bom));
};

template <>
struct Describe<projects::ListEntry> {
    using T = projects::ListEntry;
    // `size` and `skipped` are declared optional with omit_none, unlike `path` and `dir`, so a
    // reader of the JSON must not count on finding them in an entry.
    static constexpr auto record =
        json::record<T>("ListEntry", json::field("path", &T::path), json::field("dir", &T::dir),
                        json::optional("size", &T::size, json::omit_none),
                        json::optional("skipped", &T::skipped, json::omit_none));
};

template <>
struct Describe<projects::FolderListing> {
    using T = projects::FolderListing;
    // `truncated` travels with the entries because a cut list looks just like a complete one;
    // whoever passes the entries on should pass the flag too.
    static constexpr auto record = json::record<T>("FolderListing", json::field("entries", &T::entries),
                                                   json::field("truncated", &T::truncated));
};

template <>
struct Describe<projects::SearchMatch> {
    using T = projects::SearchMatch;
    static constexpr auto record =
        json::record<T>("SearchMatch", json::field("path", &T::path), json::field("line", &T::line),
                        json::field("text", &T::text));
};

template <>
struct Describe<projects::ProjectSearchResult> {
    using T = projects::ProjectSearchResult;
    static constexpr auto record = json::record<T>("ProjectSearchResult", json::field("matches", &T::matches),
                                                   json::field("truncated", &T::truncated));
};

template <>
struct Describe<project_symbols::Symbol> {
    using T = project_symbols::Symbol;
    static constexpr auto record =
        json::record<T>("Symbol", json::field("name", &T::name), json::field("kind", &T::kind),
                        json::field("path", &T::path), json::field("line", &T::line));
};

template <>
struct Describe<project_symbols::FoundSymbols> {
    using T = project_symbols::FoundSymbols;
    static constexpr auto record = json::record<T>("FoundSymbols", json::field("symbols", &T::symbols),
                                                   json::field("partial", &T::partial));
};

// An extension and its file count, written as a two-element array.
namespace detail {
// This type gets a Codec of its own instead of a Describe record, since a record names its fields
// and this form has no keys. Only `write` is given, so the type can be sent but not read back.
template <>
struct Codec<project_symbols::LanguageCount> {
    // With no keys, the position carries the meaning: extension first, count second. An extension
    // of rs with 12 files becomes ["rs",12]. Swapping the two writes would still compile and would
    // break the reader.
    static void write(Sink& out, const project_symbols::LanguageCount& value) {
        out.put("[");
        Codec<std::string>::write(out, value.extension);
        out.put(",");
        Codec<std::uint64_t>::write(out, value.files);
        out.put("]");
    }
};
}  // namespace detail

template <>
struct Describe<project_symbols::MapFileEntry> {
    using T = project_symbols::MapFileEntry;
    static constexpr auto record =
        json::record<T>("MapFileEntry", json::field("path", &T::path), json::field("names", &T::names),
                        json::field("more", &T::more));
};

template <>
struct Describe<project_symbols::ProjectMap> {
    using T = project_symbols::ProjectMap;
    static constexpr auto record =
        json::record<T>("ProjectMap", json::field("languages", &T::languages), json::field("files", &T::files),
                        json::field("partial", &T::partial));
};

template <>
struct Describe<project_symbols::SyntaxProblem> {
    using T = project_symbols::SyntaxProblem;
    // A problem has a line but no path: project_syntax checks one text per call, so the caller
    // already knows which text the line belongs to.
    static constexpr auto record = json::record<T>("SyntaxProblem", json::field("line", &T::line),
                                                   json::field("message", &T::message));
};

}  // namespace velmoran::json
