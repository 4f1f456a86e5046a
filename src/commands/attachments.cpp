#include "commands/attachments.h"

#include <memory>
#include <optional>
#include <utility>

namespace velmoran::commands::attachments {

namespace fs = std::filesystem;

fs::path attachments_dir(const framework::App& app) {
    const fs::path& data = app.paths().data_dir;
    if (data.empty()) return "attachments";
    return data / "attachments";
}

boost::asio::awaitable<Result<std::vector<AttachedFile>>> store_in_background(framework::Runtime& runtime,
                                                                              std::vector<std::string> paths,
                                                                              fs::path folder) {
    // The work owns its own copy of the request: it may outlive this frame's parameters.
    auto work = [request = std::make_shared<std::pair<std::vector<std::string>, fs::path>>(paths, folder)] {
        std::vector<AttachedFile> records;
        const auto& [list, keep] = *request;
        for (std::size_t i = 0; i < list.size() && i < kMaxFiles; ++i)
            records.push_back(keep_copy(read_attachment(list[i]), list[i], keep));
        return records;
    };
    std::optional<std::vector<AttachedFile>> records;
    std::string failure;
    try {
        records.emplace(co_await runtime.blocking(std::move(work)));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!records) co_return fail(std::move(failure));
    co_return std::move(*records);
}

}  // namespace velmoran::commands::attachments
