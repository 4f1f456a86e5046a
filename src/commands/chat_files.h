// chat_files.h: removing the stored files of a chat: generated pictures and videos, stored documents
// and kept attachment copies. Nothing here ever fails the caller: whatever cannot be removed stays.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace velmoran::commands::chat_files {

// The `files` argument of chat_files_delete: ids of each kind, every list empty when its key is missing.
struct ChatFiles {
    std::vector<std::string> images;
    std::vector<std::string> videos;
    std::vector<std::string> documents;
    std::vector<std::string> attachments;
};

// Where the files of a chat are, and how they go. The picture and video lookups give the path of an
// existing stored file for an id, or none; `in_use` says whether a recent pending import still reads a
// file inside a folder (it takes the pending map's lock for that one check and lets it go); `remove`
// deletes one file, or one folder with what is in it, never following a link.
struct ChatFileStores {
    std::function<std::optional<std::filesystem::path>(std::string_view id)> picture_path;
    std::function<std::optional<std::filesystem::path>(std::string_view id)> video_path;
    std::filesystem::path documents;
    std::filesystem::path attachments;
    std::function<bool(const std::filesystem::path& folder)> in_use;
    std::function<bool(const std::filesystem::path& path, bool folder)> remove = remove_path;

    // The remover in use outside tests.
    static bool remove_path(const std::filesystem::path& path, bool folder);
};

// Pictures, then videos, then document folders, then attachment folders, each list in its order, one
// removal after the other. Ids of folders must be 24 hexadecimal digits (either case, used as given);
// others, and folders still in use, are passed over. Blocks: run it on a blocking thread.
void delete_chat_files(const ChatFiles& files, const ChatFileStores& stores);

}  // namespace velmoran::commands::chat_files

template <>
struct velmoran::json::Describe<velmoran::commands::chat_files::ChatFiles> {
    using T = velmoran::commands::chat_files::ChatFiles;
    static constexpr auto record = json::record<T>(
        "ChatFiles", json::defaulted("images", &T::images), json::defaulted("videos", &T::videos),
        json::defaulted("documents", &T::documents), json::defaulted("attachments", &T::attachments));
};
