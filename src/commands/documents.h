// documents.h: stored documents: files the frontend hands over as raw bytes, kept in the documents
// folder as {id}/{name}, fetched back, saved where the user chooses, measured, opened and shown in the
// file manager; and the removal of a chat's stored files, pictures and videos included.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "commands/attachments.h"
#include "commands/chat_files.h"
#include "commands/command.h"
#include "commands/data_files.h"
#include "framework/app.h"
#include "framework/call.h"
#include "imagegen/engine.h"
#include "json/record.h"

namespace velmoran::commands::documents {

// The managed state `dir` (also reached as `documents`): the folder "documents" in the application data
// folder. A type of its own, since states are found by type and the attachments folder is a path too.
struct DocumentsFolder {
    std::filesystem::path path;
};

// The frontend holds a stored document in memory as it sends it; 200 MiB, exactly that accepted.
inline constexpr std::uint64_t kMaxDocumentBytes = 200ull * 1024 * 1024;

inline constexpr std::string_view kInvalidDocument = "invalid document";
inline constexpr std::string_view kDocumentGone = "That document is no longer on this computer";
inline constexpr std::string_view kSaveFailedPrefix = "Could not save the document: ";

struct StoredDocument {
    std::string id;
    std::string name;
    std::uint64_t size_bytes = 0;
};

// "documents" in the application data folder. Creates nothing.
std::filesystem::path documents_dir(const framework::App& app);
// Registers the `dir` state. The folder is made by the first stored document, not here.
void start_documents(framework::App& app);

// Whether `id` is exactly 24 ASCII hexadecimal digits, either case (the case is kept as given).
bool valid_file_id(std::string_view id);

// folder/id/name once the id and the name pass their rules, else kInvalidDocument. Touches no file.
Result<std::filesystem::path> document_path(const std::filesystem::path& folder, std::string_view id,
                                            std::string_view name);
// The same, and the path must name an existing regular file, else kDocumentGone.
Result<std::filesystem::path> existing_document_path(const std::filesystem::path& folder, std::string_view id,
                                                     std::string_view name);

// Copies `source` to `target` through a temporary file in the target's folder, renamed into place, so a
// failed copy never leaves a cut-off file where one was. With `may_replace` false an existing target is
// kept and the rename fails with EEXIST. The error is the system's text.
Result<void> copy_into_place(const std::filesystem::path& source, const std::filesystem::path& target,
                             bool may_replace);

// Where a save lands: the chosen path when its extension is `extension` in any ASCII case, else the
// chosen path with that extension put in place of its own (or added).
std::filesystem::path save_target(const std::filesystem::path& chosen, std::string_view extension);

template <class T>
using TaskOf = boost::asio::awaitable<Result<T>>;

TaskOf<StoredDocument> document_store(framework::App& app, DocumentsFolder& dir,
                                      const framework::Request& request);
TaskOf<framework::RawBytes> document_file(framework::App& app, DocumentsFolder& dir, std::string id,
                                          std::string name);
TaskOf<bool> document_save(framework::App& app, DocumentsFolder& dir, std::string id, std::string name);
std::optional<std::uint64_t> document_size(DocumentsFolder& dir, std::string id, std::string name);
Result<void> document_open(framework::App& app, DocumentsFolder& dir, std::string id, std::string name);
Result<void> document_reveal(framework::App& app, DocumentsFolder& dir, std::string id, std::string name);
// Removes a chat's pictures, videos, stored documents and kept attachment copies on the blocking pool.
// Nothing that can't be removed fails it; a folder that a pending import read less than two hours ago
// is kept. Fails only when the removal job itself is lost.
TaskOf<void> chat_files_delete(framework::App& app, velmoran::imagegen::ImageEngine& engine,
                               DocumentsFolder& documents, attachments::AttachmentsFolder& kept,
                               data::PendingFiles& pending, chat_files::ChatFiles files);

inline constexpr std::array kDocumentCommands{
    task_command<"document_store", &document_store, "app", "dir", "request">(),
    task_command<"document_file", &document_file, "app", "dir", "id", "name">(),
    task_command<"document_save", &document_save, "app", "dir", "id", "name">(),
    sync_command<"document_size", &document_size, "dir", "id", "name">(),
    sync_command<"document_open", &document_open, "app", "dir", "id", "name">(),
    sync_command<"document_reveal", &document_reveal, "app", "dir", "id", "name">(),
    task_command<"chat_files_delete", &chat_files_delete, "app", "engine", "documents", "kept", "pending",
                 "files">(),
};

}  // namespace velmoran::commands::documents

template <>
struct velmoran::json::Describe<velmoran::commands::documents::StoredDocument> {
    using T = velmoran::commands::documents::StoredDocument;
    static constexpr auto record =
        json::record<T>("StoredDocument", json::field("id", &T::id), json::field("name", &T::name),
                        json::field("sizeBytes", &T::size_bytes));
};
