// chat.h: one chat answer relayed from a cloud provider into the caller's channel, piece by
// piece as it arrives, stoppable through the cancel registry at any point of its road.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <string>

#include "base/error.h"
#include "cloud/connections.h"
#include "framework/channel.h"
#include "json/value.h"
#include "relay/cancel_registry.h"

namespace velmoran::cloud {

struct ChatRequest {
    std::string request_id;
    std::string connection_id;
    std::string model;
    json::Value body;     // the provider's own request body, written again compactly and sorted
    bool ollama = false;  // Ollama's own chat route; honoured for custom connections only
};

// Streams the answer into `on_chunk` (one JSON string per non-empty piece; Bedrock's frames as
// "data:" lines). Succeeds when the answer ended or was stopped: a stop while the request is sent,
// its head awaited, an error body read or the answer streamed ends the call at once, with nothing
// more sent. The registration is finished on every path.
boost::asio::awaitable<Result<void>> cloud_chat(Cloud& cloud, CancelRegistry& cancels, ChatRequest request,
                                                const framework::Channel& on_chunk);

}  // namespace velmoran::cloud
