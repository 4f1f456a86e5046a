// attachments.h: files attached to a chat from the open dialog, a drop and the phone: where the kept
// copies go, reading a batch on a blocking thread, and the copies read back.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "commands/command.h"
#include "data/docs/attachments.h"
#include "framework/app.h"
#include "framework/call.h"
#include "json/record.h"

namespace velmoran::commands::attachments {

// The managed state `keep` (also reached as `kept`): the folder the copies are kept in. A type of its
// own, since states are found by type and the documents folder is a path too.
struct AttachmentsFolder {
    std::filesystem::path path;
};

// One file sent from the paired phone, its bytes in standard base64.
struct PhoneFile {
    std::string name;
    std::string data;
};

inline constexpr std::string_view kInvalidAttachment = "invalid attachment";
inline constexpr std::string_view kAttachmentGone =
    "That attached file is no longer on this computer; attach it again";
// The file name part of a phone's name is cut to this many characters.
inline constexpr std::size_t kMaxPhoneNameChars = 120;

// Registers the `keep` state: the folder of attachments_dir. Nothing is made on the disk.
void start_attachments(framework::App& app);

// "attachments" in the application data folder; the relative "attachments" when that folder is
// unknown. Creates nothing.
std::filesystem::path attachments_dir(const framework::App& app);

// The first kMaxFiles paths, each read and kept, in order, on one blocking thread. Fails only when
// that work ends without a result.
boost::asio::awaitable<Result<std::vector<AttachedFile>>> store_in_background(framework::Runtime& runtime,
                                                                              std::vector<std::string> paths,
                                                                              std::filesystem::path folder);

// A name from the phone made safe to write as one path component: the part after the last "/" or "\\",
// trimmed, its leading dots removed, at most kMaxPhoneNameChars characters, "file" when nothing is
// left. It is also cut to 255 bytes on a character boundary, the longest name Linux file systems take.
// A NUL stays in: writing such a name fails instead of writing a shorter one.
std::string safe_file_name(std::string_view name);

template <class T>
using TaskOf = boost::asio::awaitable<Result<T>>;

TaskOf<std::vector<AttachedFile>> attachments_pick(framework::App& app, AttachmentsFolder& keep);
TaskOf<std::vector<AttachedFile>> attachments_from_phone(framework::App& app, AttachmentsFolder& keep,
                                                         std::vector<PhoneFile> files);
TaskOf<framework::RawBytes> attachment_file(framework::App& app, AttachmentsFolder& keep, std::string id,
                                            std::string name);

inline constexpr std::array kAttachmentCommands{
    task_command<"attachments_pick", &attachments_pick, "app", "keep">(),
    task_command<"attachments_from_phone", &attachments_from_phone, "app", "keep", "files">(),
    task_command<"attachment_file", &attachment_file, "app", "keep", "id", "name">(),
};

}  // namespace velmoran::commands::attachments

template <>
struct velmoran::json::Describe<velmoran::commands::attachments::PhoneFile> {
    using T = velmoran::commands::attachments::PhoneFile;
    static constexpr auto record =
        json::record<T>("PhoneFile", json::field("name", &T::name), json::field("data", &T::data));
};
