// data_files.h: files on their way into the data workspace. A picked file (or a kept copy of a chat
// attachment) is read once for a preview and remembered by a random token; data_import reads it again
// by that token and adds it to a dataset, reporting the rows written as it goes.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/guarded.h"
#include "commands/attachments.h"
#include "commands/command.h"
#include "commands/data.h"
#include "data/store/import.h"
#include "data/store/store.h"
#include "framework/app.h"
#include "framework/clock.h"
#include "json/record.h"

namespace velmoran::commands::data {

using velmoran::data::store::DataStore;
using velmoran::data::store::SheetChoice;

// A token stays good this long after its preview; the user has picked something else by then.
inline constexpr std::chrono::seconds kPendingLife{7200};
// At most this many files of one pick are read; the rest are ignored.
inline constexpr std::size_t kMaxPickedFiles = 25;
inline constexpr std::size_t kMaxSampleRows = 20;
inline constexpr std::size_t kSnippetCharacters = 600;
// Pictures above kMaxPictureBytes are refused; up to kMaxInlinePictureBytes they are shown.
inline constexpr std::uint64_t kMaxPictureBytes = 20ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxInlinePictureBytes = 5ull * 1024 * 1024;

inline constexpr std::string_view kPickAgainText = "Pick the file again";

// The managed state `pending`: token -> the picked file's path, in memory only. A token is live for
// kPendingLife from its registration, by the clock's monotonic time. Once an exception has left while
// the map was held, registrations are dropped, lookups find nothing and removals do nothing.
class PendingFiles {
public:
    explicit PendingFiles(const framework::Clock& clock) : clock_(&clock) {}

    // Sweeps out entries past their life, then registers (or replaces) the token.
    void insert(std::string token, std::filesystem::path path);
    std::optional<std::filesystem::path> path_of(std::string_view token);
    void remove(std::string_view token);
    // Whether a live entry's path lies inside `folder`, compared component by component.
    bool holds_under(const std::filesystem::path& folder);

private:
    struct Entry {
        std::filesystem::path path;
        std::chrono::steady_clock::time_point registered;
    };
    bool live(const Entry& entry) const;

    const framework::Clock* clock_;
    Guarded<std::unordered_map<std::string, Entry>> entries_;
};

// The managed state `keep`: the folder of the kept attachment copies (its own type: states are found
// by type, and other states hold paths too).
// The kept attachment copies' folder (the `keep` state).
using KeptFiles = commands::attachments::AttachmentsFolder;

struct SheetColumn {
    std::string label;
    std::string kind;
    std::uint64_t unreadable = 0;
};

struct SheetInfo {
    std::uint64_t index = 0;
    std::string label;
    std::uint64_t header_row = 0;
    std::vector<SheetColumn> columns;
    std::vector<std::vector<std::string>> sample;
    std::uint64_t rows = 0;
    std::uint64_t skipped = 0;
    bool day_first = true;
};

struct DocumentStats {
    std::optional<std::uint64_t> pages;
    std::string unit;
    std::uint64_t chars = 0;
    std::uint64_t passages = 0;
    std::string snippet;
};

struct PendingData {
    std::string token;
    std::string name;
    std::string kind;
    std::vector<SheetInfo> sheets;
    std::optional<DocumentStats> document;
    std::optional<std::string> image;
    std::optional<std::string> error;
};

struct ImportProgress {
    std::string token;
    std::uint64_t rows = 0;
};

// One preview per sheet, with the header found and the kinds guessed as the import would.
std::vector<SheetInfo> sheet_previews(const std::vector<velmoran::data::store::Sheet>& sheets);
// Reads the file and registers it under a fresh token; a file that can't be read gives its sentence in
// `error` and is not registered. Blocks while it reads.
PendingData prepare_pending(const std::filesystem::path& path, PendingFiles& pending);
std::vector<PendingData> prepare_all_pending(const std::vector<std::filesystem::path>& paths,
                                             PendingFiles& pending);

// What data_import's blocking task needs, taken before it starts.
struct ImportRequest {
    std::optional<std::int64_t> into;
    std::string token;
    std::filesystem::path path;
    std::string dataset_name;
    std::string file_name;
    std::vector<SheetChoice> choices;
};

// Reads the file (outside the store's lock), then adds it under the lock. Gives the dataset id.
Result<std::int64_t> import_file(framework::App& app, DataStore& db, const ImportRequest& request);
// Emits "data-import-progress"; a failed emission is ignored.
void emit_import_progress(framework::App& app, std::string_view token, std::uint64_t rows);

boost::asio::awaitable<Result<std::vector<PendingData>>> data_pick(framework::App& app,
                                                                   PendingFiles& pending);
boost::asio::awaitable<Result<PendingData>> data_preview_attachment(framework::App& app, KeptFiles& keep,
                                                                    PendingFiles& pending, std::string id,
                                                                    std::string name);
void data_pending_forget(PendingFiles& pending, std::vector<std::string> tokens);
boost::asio::awaitable<Result<Dataset>> data_import(framework::App& app, DataStore& db, PendingFiles& pending,
                                                    std::string token, std::optional<std::int64_t> into,
                                                    std::string name, std::vector<SheetChoice> sheets);

inline constexpr std::array kDataFileCommands{
    task_command<"data_pick", &data_pick, "app", "pending">(),
    task_command<"data_preview_attachment", &data_preview_attachment, "app", "keep", "pending", "id",
                 "name">(),
    sync_command<"data_pending_forget", &data_pending_forget, "pending", "tokens">(),
    task_command<"data_import", &data_import, "app", "db", "pending", "token", "into", "name", "sheets">(),
};

}  // namespace velmoran::commands::data

namespace velmoran::json {

template <>
struct Describe<commands::data::SheetColumn> {
    using T = commands::data::SheetColumn;
    static constexpr auto record =
        json::record<T>("SheetColumn", json::field("label", &T::label), json::field("kind", &T::kind),
                        json::field("unreadable", &T::unreadable));
};

template <>
struct Describe<commands::data::SheetInfo> {
    using T = commands::data::SheetInfo;
    static constexpr auto record =
        json::record<T>("SheetInfo", json::field("index", &T::index), json::field("label", &T::label),
                        json::field("headerRow", &T::header_row), json::field("columns", &T::columns),
                        json::field("sample", &T::sample), json::field("rows", &T::rows),
                        json::field("skipped", &T::skipped), json::field("dayFirst", &T::day_first));
};

template <>
struct Describe<commands::data::DocumentStats> {
    using T = commands::data::DocumentStats;
    static constexpr auto record =
        json::record<T>("DocumentStats", json::field("pages", &T::pages), json::field("unit", &T::unit),
                        json::field("chars", &T::chars), json::field("passages", &T::passages),
                        json::field("snippet", &T::snippet));
};

template <>
struct Describe<commands::data::PendingData> {
    using T = commands::data::PendingData;
    static constexpr auto record =
        json::record<T>("PendingData", json::field("token", &T::token), json::field("name", &T::name),
                        json::field("kind", &T::kind), json::field("sheets", &T::sheets),
                        json::field("document", &T::document), json::field("image", &T::image),
                        json::field("error", &T::error));
};

template <>
struct Describe<commands::data::ImportProgress> {
    using T = commands::data::ImportProgress;
    static constexpr auto record =
        json::record<T>("ImportProgress", json::field("token", &T::token), json::field("rows", &T::rows));
};

}  // namespace velmoran::json
