#include "commands/chat_files.h"

#include <system_error>

#include "commands/documents.h"

namespace velmoran::commands::chat_files {

namespace fs = std::filesystem;

bool ChatFileStores::remove_path(const fs::path& path, bool folder) {
    std::error_code ec;
    if (folder)
        fs::remove_all(path, ec);  // a link inside is removed itself, its target left alone
    else
        fs::remove(path, ec);
    return !ec;
}

namespace {

void remove_stored(const std::vector<std::string>& ids,
                   const std::function<std::optional<fs::path>(std::string_view)>& lookup,
                   const ChatFileStores& stores) {
    if (!lookup) return;
    for (const auto& id : ids)
        if (auto path = lookup(id)) (void)stores.remove(*path, false);
}

void remove_folders(const std::vector<std::string>& ids, const fs::path& parent,
                    const ChatFileStores& stores) {
    for (const auto& id : ids) {
        // Only an id of the stored form is joined to the folder, so "../x" never names anything else.
        if (!documents::valid_file_id(id)) continue;
        fs::path folder = parent / id;
        if (stores.in_use && stores.in_use(folder)) continue;
        (void)stores.remove(folder, true);
    }
}

}  // namespace

void delete_chat_files(const ChatFiles& files, const ChatFileStores& stores) {
    remove_stored(files.images, stores.picture_path, stores);
    remove_stored(files.videos, stores.video_path, stores);
    remove_folders(files.documents, stores.documents, stores);
    remove_folders(files.attachments, stores.attachments, stores);
}

}  // namespace velmoran::commands::chat_files
