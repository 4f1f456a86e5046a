/*
 * Turns picked or attached files into previews, and previews into stored data. Preparing a file
 * reads it by its kind and, if that succeeds, registers its path under a random token, which the
 * import later takes in place of a path. The import reads the file afresh, and the slow reading is
 * done before the store's lock is taken. The token map is shared between commands under a lock of
 * its own; its entries expire after kPendingLife, and a failed import leaves its entry in place
 * for another try.
 */
#include "commands/data_files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/base64.h"
#include "base/hex.h"
#include "base/picture_mime.h"
#include "base/utf8.h"
#include "commands/dialogs.h"
#include "data/cells/sheets.h"
#include "data/docs/extract.h"
#include "data/docs/names.h"
#include "data/docs/passages.h"
#include "data/docs/text.h"
#include "data/store/layout.h"

namespace velmoran::commands::data {

namespace fs = std::filesystem;
namespace docs = velmoran::data::docs;
namespace cells = velmoran::data::cells;
namespace ds = velmoran::data::store;

namespace {

// Serves both pending tokens and stored picture names. Twelve bytes make the 24 hexadecimal digits
// valid_picture_file insists on; with another length, data_image and delete_document would pass
// over newly stored pictures.
constexpr std::size_t kTokenBytes = 12;
constexpr std::uint64_t kMebibyte = 1024 * 1024;
constexpr std::size_t kAttachmentIdDigits = 24;

// Only a filter for the dialog: "All files" lets the user pick anything else, and
// docs::source_kind decides how a file is read.
constexpr std::string_view kPickExtensions[] = {"csv",  "tsv",  "xlsx", "xlsm", "xls", "xlsb", "ods",
                                                "pdf",  "docx", "doc",  "pptx", "txt", "md",   "markdown",
                                                "html", "htm",  "json", "xml",  "log", "rtf",  "yaml",
                                                "yml",  "png",  "jpg",  "jpeg", "gif", "webp", "bmp"};
static_assert(std::size(kPickExtensions) == 28);

// For display and storing only: bytes that are not valid UTF-8 are replaced, so the result may not
// open the file again. A path ending in a separator gives an empty name.
std::string file_name_of(const fs::path& path) {
    return path.has_filename() ? utf8::lossy(path.filename().native()) : std::string();
}

// Sizes are whole mebibytes rounded down: 1,572,864 bytes are shown as 1 MB.
std::string too_big_text(std::uint64_t size) {
    return fmt::format("This picture is too big ({} MB); the limit is {} MB", size / kMebibyte,
                       kMaxPictureBytes / kMebibyte);
}

std::string_view kind_text(docs::SourceKind kind) {
    switch (kind) {
        case docs::SourceKind::Table:
            return "table";
        case docs::SourceKind::Picture:
            return "image";
        case docs::SourceKind::Document:
            return "document";
    }
    return "document";
}

Result<void> preview_sheets(PendingData& entry, const fs::path& path) {
    auto sheets = cells::read_spreadsheet(path);
    if (!sheets) return tl::make_unexpected(sheets.error());
    entry.sheets = sheet_previews(*sheets);
    return {};
}

// Fills the document's counts and snippet, and previews its tables as sheets. The entry is written
// only after the text has been extracted, so a failure leaves it untouched.
Result<void> preview_document(PendingData& entry, const fs::path& path) {
    auto document = docs::extract_text(path);
    if (!document) return tl::make_unexpected(document.error());
    DocumentStats stats;
    std::string joined;
    std::size_t joined_chars = 0;
    for (std::size_t i = 0; i < document->pages.size(); ++i) {
        const auto& page = document->pages[i];
        const std::size_t chars = docs::char_count(page.text);
        // The highest page number seen, not a count: pages numbered 1, 2 and 5 give 5. It stays
        // unset when no page carries a number.
        if (page.number) stats.pages = std::max<std::uint64_t>(stats.pages.value_or(0), *page.number);
        // Added before the skip below, so the total covers the whole document though the snippet
        // does not.
        stats.chars += chars;
        // Only the snippet's start is needed: the rest of a long document is not joined.
        if (joined_chars > kSnippetCharacters) continue;
        // The line break between pages is counted too, keeping joined_chars equal to the length of
        // `joined`.
        if (i > 0) {
            joined += '\n';
            ++joined_chars;
        }
        joined += page.text;
        joined_chars += chars;
    }
    stats.snippet = utf8::first_characters(joined, kSnippetCharacters);
    stats.passages = docs::split_passages(document->pages).size();
    stats.unit = document->unit;
    entry.document = std::move(stats);
    // Each preview's index is its place in document->tables, the same numbering import_file uses
    // when it fills in the choices.
    entry.sheets = sheet_previews(document->tables);
    return {};
}

// Has three outcomes: a picture that cannot be examined or exceeds kMaxPictureBytes is an error;
// one above kMaxInlinePictureBytes succeeds without an image and can still be imported; a smaller
// one is embedded as a data URL.
Result<void> preview_picture(PendingData& entry, const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxPictureBytes) return fail(too_big_text(size));
    if (size > kMaxInlinePictureBytes) return {};
    std::string bytes;
    // A picture that grew past the inline limit since the size was read is not shown either.
    if (!docs::read_whole_file(path, size, kMaxInlinePictureBytes, bytes)) return {};
    entry.image = fmt::format("data:{};base64,{}", imagegen::picture_mime_type(path), base64::encode(bytes));
    return {};
}

// Exactly 24 digits in either case. An id that passes holds no dot or separator, so it can be used
// as one folder name under the kept files.
bool is_hex_id(std::string_view id) {
    if (id.size() != kAttachmentIdDigits) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// The picked picture copied into the store's files folder under a fresh name; the size is checked on
// the bytes copied, not on the preview's reading, since the file may have been replaced since.
Result<std::string> keep_picture(const fs::path& source, const fs::path& folder) {
    // Failures of the copying itself share this opening; the too-big refusals are complete
    // sentences and go out without it.
    auto refusal = [](std::string_view cause) { return fail("Couldn't keep the picture: {}", cause); };
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return refusal(ec.message());
    std::string extension = docs::file_extension(source);
    if (extension.empty()) extension = "png";
    // A random name keeps two pictures with the same file name apart, and importing one picture
    // twice makes two independent copies.
    const std::string stored = hex::random(kTokenBytes) + "." + extension;

    struct stat st;
    // Examining the file first turns away an oversized picture before any of it is read, and lets
    // the message give its real size.
    if (::stat(source.c_str(), &st) != 0) return refusal(std::strerror(errno));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxPictureBytes)
        return fail(too_big_text(static_cast<std::uint64_t>(st.st_size)));
    std::string bytes;
    if (!docs::read_whole_file(source, static_cast<std::uint64_t>(st.st_size), kMaxPictureBytes, bytes)) {
        // Saved at once, since later calls may overwrite errno. EFBIG means the file outgrew the
        // limit after its size was taken; its real size is then unknown, so the message is given
        // the smallest size over the limit.
        const int error = errno;
        if (error == EFBIG) return fail(too_big_text(kMaxPictureBytes + 1));
        return refusal(std::strerror(error));
    }
    const fs::path target = folder / stored;
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed explicitly because buffered bytes may reach the disk only now; a failure here sets
    // the stream's state and is caught below, whereas the destructor would hide it.
    if (out) out.close();
    if (!out) {
        // Read before the partial copy is removed, which could change errno. Streams need not set
        // errno, so a zero becomes EIO rather than a message that reports success.
        const int error = errno;
        fs::remove(target, ec);
        return refusal(std::strerror(error ? error : EIO));
    }
    return stored;
}

ds::ImportOptions import_options(framework::App& app, DataStore& db, const ImportRequest& request) {
    ds::ImportOptions options;
    // Taken when the import begins, before the file is read or the lock awaited, so it can be
    // earlier than the moment the data is stored.
    options.now = db.now_millis();
    options.row_limit = db.import_row_limit;
    // Emitting only hands the count to the event host: it never waits on the store held meanwhile.
    options.progress = [&app, token = request.token](std::uint64_t rows) {
        emit_import_progress(app, token, rows);
    };
    return options;
}

}  // namespace

// ---- pending files -------------------------------------------------------------------------------

bool PendingFiles::live(const Entry& entry) const {
    // An entry exactly kPendingLife old has already expired. The steady clock keeps changes to the
    // system time from shortening or prolonging an entry's life. Callers hold the map's lock.
    return clock_->steady_now() - entry.registered < kPendingLife;
}

void PendingFiles::insert(std::string token, fs::path path) {
    auto locked = entries_.lock();
    // With a poisoned lock nothing is stored and nobody is told; the token is simply not found
    // later, and the import asks for the file to be picked again.
    if (!locked) return;
    auto& map = **locked;
    // Expired entries are swept out only when a new one arrives, which is why the lookups test
    // live() themselves.
    std::erase_if(map, [&](const auto& item) { return !live(item.second); });
    map.insert_or_assign(std::move(token), Entry{std::move(path), clock_->steady_now()});
}

// Returns a copy of the path, usable after the lock is released, and leaves the entry in place. An
// unknown token, an expired one and a poisoned lock all give none.
std::optional<fs::path> PendingFiles::path_of(std::string_view token) {
    auto locked = entries_.lock();
    if (!locked) return std::nullopt;
    auto found = (*locked)->find(std::string(token));
    if (found == (*locked)->end() || !live(found->second)) return std::nullopt;
    return found->second.path;
}

void PendingFiles::remove(std::string_view token) {
    auto locked = entries_.lock();
    if (!locked) return;
    (*locked)->erase(std::string(token));
}

// True when a live entry is the folder itself or lies below it. Paths are compared as written,
// without resolving links or "..", and the folder must not end in a separator: that adds an empty
// last component, which the paths below it do not have.
bool PendingFiles::holds_under(const fs::path& folder) {
    auto locked = entries_.lock();
    if (!locked) return false;
    for (const auto& [token, entry] : **locked) {
        if (!live(entry)) continue;
        // Component by component: /a/bc does not lie under /a/b.
        auto [end_of_folder, at] =
            std::mismatch(folder.begin(), folder.end(), entry.path.begin(), entry.path.end());
        // Reaching the folder's end means all its components matched: /a/b against /a/b/c.csv
        // stops at c.csv and counts.
        if (end_of_folder == folder.end()) return true;
    }
    return false;
}

// ---- previews ------------------------------------------------------------------------------------

std::vector<SheetInfo> sheet_previews(const std::vector<ds::Sheet>& sheets) {
    std::vector<SheetInfo> out;
    out.reserve(sheets.size());
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        const ds::Sheet& sheet = sheets[i];
        const ds::SheetLayout layout = ds::sheet_layout(sheet, std::nullopt);
        // guesses[j] describes the column labelled layout.labels[j]; the loop below relies on the
        // two running in step.
        const auto guesses = ds::guess_column_kinds(sheet, layout, std::nullopt);
        SheetInfo info;
        info.index = i;
        info.label = sheet.name;
        // Shifted by one from the layout's index: a header of 2 is shown as row 3.
        info.header_row = layout.header + 1;
        info.rows = layout.rows.size();
        info.skipped = layout.skipped;
        for (std::size_t j = 0; j < layout.labels.size(); ++j)
            info.columns.push_back(
                {layout.labels[j], std::string(cells::kind_name(guesses[j].kind)), guesses[j].unreadable});
        for (std::size_t k = 0; k < layout.rows.size() && k < kMaxSampleRows; ++k) {
            // layout.rows holds indexes into sheet.rows, not the rows themselves, so the sample
            // shows the layout's data rows rather than the sheet's first lines.
            const auto row = sheet.rows[layout.rows[k]];
            std::vector<std::string> texts;
            texts.reserve(layout.labels.size());
            // Short rows are filled up with empty texts so that each sample row has one cell per
            // label: with three labels, a row of two cells gets an empty third.
            for (std::size_t j = 0; j < layout.labels.size(); ++j)
                texts.push_back(j < row.size() ? cells::cell_text(sheet, row[j]) : std::string());
            info.sample.push_back(std::move(texts));
        }
        // The sheet has a single day_first, taken from its first date or datetime column; later
        // ones are not consulted, and without such a column the field keeps its default.
        for (const auto& guess : guesses) {
            if (guess.kind == ds::ColumnKind::Date || guess.kind == ds::ColumnKind::Datetime) {
                info.day_first = guess.day_first;
                break;
            }
        }
        out.push_back(std::move(info));
    }
    return out;
}

// A failed reading is reported inside the entry rather than as a failed result, so one bad file
// does not spoil the previews of the others.
PendingData prepare_pending(const fs::path& path, PendingFiles& pending) {
    PendingData entry;
    entry.name = file_name_of(path);
    entry.token = hex::random(kTokenBytes);
    const docs::SourceKind kind = docs::source_kind(path);
    entry.kind = std::string(kind_text(kind));
    Result<void> read = kind == docs::SourceKind::Table      ? preview_sheets(entry, path)
                        : kind == docs::SourceKind::Document ? preview_document(entry, path)
                                                             : preview_picture(entry, path);
    if (!read) {
        entry.error = std::move(read.error().message);
        // Whatever a preview had already filled in is dropped, leaving the error to stand alone.
        // The entry keeps its token, but it was never registered, so importing it is refused.
        entry.sheets.clear();
        entry.document.reset();
        entry.image.reset();
        return entry;
    }
    // Registered only after a successful preview, so a token that can be found belongs to a file
    // that was readable once.
    pending.insert(entry.token, path);
    return entry;
}

std::vector<PendingData> prepare_all_pending(const std::vector<fs::path>& paths, PendingFiles& pending) {
    std::vector<PendingData> out;
    out.reserve(paths.size());
    for (const fs::path& path : paths)
        out.push_back(prepare_pending(path, pending));
    return out;
}

// ---- importing -----------------------------------------------------------------------------------

void emit_import_progress(framework::App& app, std::string_view token, std::uint64_t rows) {
    (void)app.emit("data-import-progress", ImportProgress{std::string(token), rows});
}

// Blocks on file reading and on the store's lock, so it must run on a blocking thread, as
// data_import does. The kind is worked out again from the path. Failures are passed on without
// kStoreErrorPrefix, unlike those of with_store.
Result<std::int64_t> import_file(framework::App& app, DataStore& db, const ImportRequest& request) {
    const ds::ImportOptions options = import_options(app, db, request);
    switch (docs::source_kind(request.path)) {
        case docs::SourceKind::Table: {
            auto sheets = cells::read_spreadsheet(request.path);
            if (!sheets) return tl::make_unexpected(sheets.error());
            // The lock is taken only after the spreadsheet has been parsed, so a slow file does
            // not hold up other commands. It is then held until the import returns.
            auto locked = db.conn->lock();
            if (!locked) return fail(std::string(kUnavailableText));
            return DataStore::import_spreadsheet(**locked, request.into, request.dataset_name,
                                                 request.file_name, *sheets, request.choices, options);
        }
        case docs::SourceKind::Document: {
            auto document = docs::extract_text(request.path);
            if (!document) return tl::make_unexpected(document.error());
            std::vector<SheetChoice> choices = request.choices;
            // No choices means every table of the document: three tables give the indexes 0, 1 and
            // 2. The spreadsheet case passes an empty list on as it is.
            if (choices.empty())
                for (std::size_t i = 0; i < document->tables.size(); ++i)
                    choices.push_back(SheetChoice{.index = i});
            auto locked = db.conn->lock();
            if (!locked) return fail(std::string(kUnavailableText));
            auto added = DataStore::add_document(**locked, request.into, request.dataset_name,
                                                 request.file_name, *document, choices, options);
            if (!added) return tl::make_unexpected(added.error());
            return added->dataset_id;
        }
        case docs::SourceKind::Picture: {
            // The copy is made before the row, so a stored row does not point to a picture still
            // to be written. If adding the row fails, the copy is removed again below.
            const std::string stored = TRY(keep_picture(request.path, db.files));
            // The inner function limits how long the lock is held: it is released before a refused
            // picture's file is removed.
            auto added = [&]() -> Result<ds::AddedFile> {
                auto locked = db.conn->lock();
                if (!locked) return fail(std::string(kUnavailableText));
                return DataStore::add_picture(**locked, request.into, request.dataset_name, request.file_name,
                                              stored, options.now);
            }();
            if (!added) {
                std::error_code ignored;
                fs::remove(db.files / stored, ignored);
                return tl::make_unexpected(added.error());
            }
            return added->dataset_id;
        }
    }
    return fail(std::string(kPickAgainText));
}

// ---- commands ------------------------------------------------------------------------------------

boost::asio::awaitable<Result<std::vector<PendingData>>> data_pick(framework::App& app,
                                                                   PendingFiles& pending) {
    framework::DialogRequest request;
    request.title = "Add data";
    request.filters.push_back(
        {"Spreadsheets, documents and pictures",
         std::vector<std::string>(std::begin(kPickExtensions), std::end(kPickExtensions))});
    request.filters.push_back({"All files", {"*"}});
    auto chosen = co_await pick_files_dialog(app, std::move(request));
    // Closing the dialog without a choice is a success with an empty list, not an error.
    if (!chosen) co_return std::vector<PendingData>();
    std::vector<fs::path> paths = std::move(*chosen);
    // Files beyond the limit are left out silently; the first kMaxPickedFiles in the dialog's
    // order remain.
    if (paths.size() > kMaxPickedFiles) paths.resize(kMaxPickedFiles);
    co_return co_await run_blocking_task(
        app, [&]() -> Result<std::vector<PendingData>> { return prepare_all_pending(paths, pending); });
}

boost::asio::awaitable<Result<PendingData>> data_preview_attachment(framework::App& app, KeptFiles& keep,
                                                                    PendingFiles& pending, std::string id,
                                                                    std::string name) {
    // Both parts come from the caller and are joined into a path next, so they are checked before
    // the disk is touched.
    if (!is_hex_id(id) || !documents::valid_document_name(name)) co_return fail("invalid attachment");
    const fs::path path = keep.path / id / name;
    struct stat st;
    // Tested first so that a missing file fails the command with its own sentence, instead of
    // coming back as an entry holding a reading error.
    if (::stat(path.c_str(), &st) != 0)
        co_return fail(
            "That attached file is no longer on this computer; add it from the Knowledge base page");
    // On the blocking pool rather than the async worker: a large sheet must not hold up the sockets.
    co_return co_await run_blocking_task(
        app, [&]() -> Result<PendingData> { return prepare_pending(path, pending); });
}

void data_pending_forget(PendingFiles& pending, std::vector<std::string> tokens) {
    // Tokens that are unknown or already gone are ignored, so forgetting one twice does no harm.
    for (const std::string& token : tokens)
        pending.remove(token);
}

boost::asio::awaitable<Result<Dataset>> data_import(framework::App& app, DataStore& db, PendingFiles& pending,
                                                    std::string token, std::optional<std::int64_t> into,
                                                    std::string name, std::vector<SheetChoice> sheets) {
    auto path = pending.path_of(token);
    if (!path) co_return fail(std::string(kPickAgainText));
    ImportRequest request;
    request.into = into;
    request.token = token;
    request.path = std::move(*path);
    request.file_name = file_name_of(request.path);
    // The dataset name falls back in steps: the tidied name, then the file name without its
    // extension, then "My data". For report.csv, "  Q1   sales " gives "Q1 sales" and a blank name
    // gives "report". The fallback from the file name is neither tidied nor cut.
    if (auto tidy = tidy_name(name))
        request.dataset_name = std::move(*tidy);
    else if (const std::string stem = utf8::lossy(request.path.stem().native()); !stem.empty())
        request.dataset_name = stem;
    else
        request.dataset_name = "My data";
    request.choices = std::move(sheets);
    CO_TRY_LET(id, co_await run_blocking_task(app, [&]() { return import_file(app, db, request); }));
    // Reached only after a successful import; a failure has returned above with the token still
    // registered, so the user can try again until it expires.
    pending.remove(token);
    // The lock is taken a second time here, so other commands may run between the import and this
    // read. If it fails, the command fails although the imported data stays stored.
    co_return co_await with_store(app, db, [id](Connection& c) { return DataStore::dataset_detail(c, id); });
}

}  // namespace velmoran::commands::data
