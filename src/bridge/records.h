// records.h: what the account website's relay answers the phone bridge. Every field is required; a poll
// answer with one bad request is refused whole.
#pragma once
#include <string>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace velmoran::bridge {

// One request a paired phone queued for this computer.
struct Request {
    std::string id;
    json::Value body;  // any JSON value; what it means is the frontend's business
};

// The answer to a poll.
struct Work {
    std::vector<Request> requests;
    std::vector<std::string> cancelled;  // ids the phone no longer wants answered
};

// The answer to a posted batch of answer lines.
struct Reply {
    bool cancelled = false;
};

}  // namespace velmoran::bridge

template <>
struct velmoran::json::Describe<velmoran::bridge::Request> {
    using T = velmoran::bridge::Request;
    static constexpr auto record =
        json::record<T>("Request", json::field("id", &T::id), json::field("body", &T::body));
};

template <>
struct velmoran::json::Describe<velmoran::bridge::Work> {
    using T = velmoran::bridge::Work;
    static constexpr auto record = json::record<T>("Work", json::field("requests", &T::requests),
                                                   json::field("cancelled", &T::cancelled));
};

template <>
struct velmoran::json::Describe<velmoran::bridge::Reply> {
    using T = velmoran::bridge::Reply;
    static constexpr auto record = json::record<T>("Reply", json::field("cancelled", &T::cancelled));
};
