// attachments.h: the attachment commands' work: where the kept copies go, and reading a pick or a drop
// on a blocking thread.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "data/docs/attachments.h"
#include "framework/app.h"

namespace velmoran::commands::attachments {

// "attachments" in the application data folder; the relative "attachments" when that folder is
// unknown. Creates nothing.
std::filesystem::path attachments_dir(const framework::App& app);

// The first kMaxFiles paths, each read and kept, in order, on one blocking thread. Fails only when
// that work ends without a result.
boost::asio::awaitable<Result<std::vector<AttachedFile>>> store_in_background(framework::Runtime& runtime,
                                                                              std::vector<std::string> paths,
                                                                              std::filesystem::path folder);

}  // namespace velmoran::commands::attachments
