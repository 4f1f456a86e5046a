// cloud_models.h: the models of a cloud connection as the frontend lists them, and the readers of the
// providers' list answers. The readers never fail: an answer of another shape gives fewer models.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace velmoran::cloud {

// Prices per 1,000,000 tokens in the provider's currency.
struct ModelPrice {
    double input = 0;
    double output = 0;
    std::optional<double> cached_input;
    std::optional<double> cache_write;
    bool operator==(const ModelPrice&) const = default;
};

struct CloudModel {
    std::string id;
    std::string name;
    std::optional<std::uint64_t> context;
    std::optional<ModelPrice> price;
    std::optional<std::string> server;  // "ollama" for models listed through an Ollama server
    bool operator==(const CloudModel&) const = default;
};

CloudModel model_from_id(std::string id);

// A per-token price given as text, as a price per million tokens kept to six decimal places; none
// when the text is not a number of zero or more (a JSON number is not read at all).
std::optional<double> read_price(const json::Value* member);

// One element of a "data" list: none without a string "id".
std::optional<CloudModel> read_model_entry(const json::Value& element);

// The models of the body's "data" array, ordered by id bytes, the first of equal ids kept.
std::vector<CloudModel> read_data_list(std::string_view body);

}  // namespace velmoran::cloud

template <>
struct velmoran::json::Describe<velmoran::cloud::ModelPrice> {
    using T = velmoran::cloud::ModelPrice;
    static constexpr auto record =
        json::record<T>("ModelPrice", json::field("input", &T::input), json::field("output", &T::output),
                        json::optional("cachedInput", &T::cached_input, json::omit_none),
                        json::optional("cacheWrite", &T::cache_write, json::omit_none));
};

template <>
struct velmoran::json::Describe<velmoran::cloud::CloudModel> {
    using T = velmoran::cloud::CloudModel;
    static constexpr auto record =
        json::record<T>("CloudModel", json::field("id", &T::id), json::field("name", &T::name),
                        json::optional("context", &T::context, json::omit_none),
                        json::optional("price", &T::price, json::omit_none),
                        json::optional("server", &T::server, json::omit_none));
};
