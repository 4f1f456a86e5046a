// records.h: what the local API reads from the frontend's answer lines and from a client's body, and
// the request log's entry.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "json/record.h"
#include "json/value.h"

namespace velmoran::local_api {

// ---- the frontend's first answer line ----

// Send `body` to the running local model server of `role`, at `path`, and pass its answer through.
struct Forward {
    std::string role;
    std::string path;
    json::Value body;
};

// A streamed answer: the later lines carry its body.
struct Head {
    std::uint16_t status = 0;
    std::string type;
};

// An error answer in the shape of the request's path.
struct ErrorLine {
    std::uint16_t status = 0;
    std::string message;
    std::optional<std::string> code;
};

// The json variant is the whole answer, any JSON value.
using First = std::variant<Forward, Head, json::Value, ErrorLine>;

// Each later line of a streamed answer; a line without data adds nothing.
struct Line {
    std::optional<std::string> data;
};

// The client's body, read only for the model it names (the request log's `model`).
struct Named {
    std::optional<std::string> model;
};

// ---- the request log ----

struct LocalApiLogEntry {
    std::uint64_t at = 0;  // ms since the Unix epoch when the answer's head was ready
    std::string method;
    std::string path;
    std::optional<std::string> model;
    std::uint16_t status = 0;
    std::uint64_t ms = 0;  // from the request's arrival at the gate to the answer's head
    std::optional<std::string> error;

    bool operator==(const LocalApiLogEntry&) const = default;
};

}  // namespace velmoran::local_api

template <>
struct velmoran::json::Describe<velmoran::local_api::First> {
    using F = velmoran::local_api::First;
    using Forward = velmoran::local_api::Forward;
    using Head = velmoran::local_api::Head;
    using ErrorLine = velmoran::local_api::ErrorLine;
    static constexpr auto enumeration = json::enumeration<F>(
        "First",
        json::struct_variant<Forward>("forward", "Forward", json::field("role", &Forward::role),
                                      json::field("path", &Forward::path),
                                      json::field("body", &Forward::body)),
        json::struct_variant<Head>("head", "Head", json::field("status", &Head::status),
                                   json::field("type", &Head::type)),
        json::newtype<json::Value>("json"),
        json::struct_variant<ErrorLine>("error", "Error", json::field("status", &ErrorLine::status),
                                        json::field("message", &ErrorLine::message),
                                        json::optional("code", &ErrorLine::code)));
};

template <>
struct velmoran::json::Describe<velmoran::local_api::Line> {
    using L = velmoran::local_api::Line;
    static constexpr auto record = json::record<L>("Line", json::optional("data", &L::data));
};

template <>
struct velmoran::json::Describe<velmoran::local_api::Named> {
    using N = velmoran::local_api::Named;
    static constexpr auto record = json::record<N>("Named", json::optional("model", &N::model));
};

template <>
struct velmoran::json::Describe<velmoran::local_api::LocalApiLogEntry> {
    using E = velmoran::local_api::LocalApiLogEntry;
    static constexpr auto record = json::record<E>(
        "LocalApiLogEntry", json::field("at", &E::at), json::field("method", &E::method),
        json::field("path", &E::path), json::optional("model", &E::model), json::field("status", &E::status),
        json::field("ms", &E::ms), json::optional("error", &E::error));
};
