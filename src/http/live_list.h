// live_list.h: the objects of one kind that are still alive, held weakly, so that the program's end
// can reach every one of them (the drivers and the engines, to end their transfers).
#pragma once
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace velmoran::http::detail {

template <class T>
class LiveList {
public:
    void add(const std::shared_ptr<T>& item) {
        std::lock_guard lock(mutex_);
        std::erase_if(items_, [](const std::weak_ptr<T>& i) { return i.expired(); });
        items_.push_back(item);
    }
    std::vector<std::shared_ptr<T>> now() {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<T>> out;
        for (const auto& weak : items_)
            if (auto item = weak.lock()) out.push_back(std::move(item));
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<T>> items_;
};

}  // namespace velmoran::http::detail
