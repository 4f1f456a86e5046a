// models.h: the models of a cloud connection as the frontend lists them, and the readers of the
// providers' list answers. The readers never fail: an answer of another shape gives fewer models.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cloud/connections.h"
#include "cloud/requests.h"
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

// Ollama's "/api/version" answer: an object whose one member is the string "version".
bool is_ollama_version(std::string_view body);
// One element of "/api/tags": its "name", else its "model", when a string.
std::optional<std::string> read_ollama_tag(const json::Value& element);
// The names of the "models" array of "/api/tags", in answer order, repeats kept.
std::vector<std::string> read_ollama_tags(std::string_view body);
// The context window of an "/api/show" answer: a "num_ctx" line of "parameters", else the first
// "*.context_length" member of "model_info".
std::optional<std::uint64_t> read_ollama_context(std::string_view body);
// The stored names, then the listed names that are not among them.
std::vector<std::string> collect_unlisted_models(const std::vector<std::string>& stored,
                                                 const std::vector<std::string>& listed);

// Bedrock: the active system inference profiles, then the foundation models that stream text on
// demand and are not legacy, each in answer order.
std::optional<CloudModel> read_bedrock_profile(const json::Value& element);
bool usable_bedrock_model(const json::Value& element);
std::optional<CloudModel> read_bedrock_model(const json::Value& element);
std::vector<CloudModel> read_bedrock_lists(std::string_view models_body, std::string_view profiles_body);

// The account's hosted models: elements of "models" with string "id" and "name".
std::optional<CloudModel> read_id_name(const json::Value& element);
std::vector<CloudModel> read_hosted_models(std::string_view body);

// Where Bedrock's control plane answers for a region (the host name alone).
std::string bedrock_control_host(std::string_view region);

// The models the connection can use: the stored names first, then what its provider lists (an Ollama
// server: every name with its context, as the server gives them). The requests go one after another;
// the first failure ends the listing with its text. Listing with a credential is also its proof.
boost::asio::awaitable<Result<std::vector<CloudModel>>> list_models(Connection connection,
                                                                    Credential credential, Cloud& cloud);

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
