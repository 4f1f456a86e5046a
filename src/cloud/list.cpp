// list.cpp: listing a connection's models through its provider, and the readers of the Ollama,
// Bedrock and hosted answers.
//
// A listing is also how a newly entered key is proved, so every kind sends at least one request that
// needs the key, also where the provider's own list is of no use (Azure lists resources' models, not
// the deployments that chats name; Vertex has no list of the publishers' models at all).
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/white_space.h"
#include "cloud/models.h"
#include "http/status_text.h"
#include "json/reader.h"
#include "json/writer.h"

namespace velmoran::cloud {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHostedStatusPath = "api/hosted/status";
constexpr std::string_view kContextSuffix = ".context_length";
constexpr std::string_view kNumCtx = "num_ctx";
constexpr std::string_view kOllamaServer = "ollama";

// Text that fails to parse becomes a JSON null instead of an error, so the readers below treat it
// like an answer that lacks the member they want.
json::Value parsed(std::string_view body) {
    return json::parse(body).value_or(json::Value(nullptr));
}

std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.get(key);
    if (v && v->is_string()) return v->as_string();
    return std::nullopt;
}

bool holds_string(const json::Value* array, std::string_view wanted) {
    if (!array || !array->is_array()) return false;
    return std::any_of(array->as_array().begin(), array->as_array().end(),
                       [&](const json::Value& v) { return v.is_string() && v.as_string() == wanted; });
}

// The result is a reference into `object`, or to the shared empty array when the member is missing
// or no array. Callers therefore keep the parsed answer in a local variable while they loop; a
// temporary would leave the reference dangling.
const json::Array& elements(const json::Value& object, std::string_view key) {
    static const json::Array none;
    const json::Value* v = object.get(key);
    return v && v->is_array() ? v->as_array() : none;
}

// Digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, because an unsigned overflow would wrap silently. At
        // 1844674407370955161 a next digit of 5 still passes and gives UINT64_MAX, while a 6 is
        // refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The stored names as bare entries, then the fetched entries that are not among them.
std::vector<CloudModel> joined(const Settings& settings, std::vector<CloudModel> fetched) {
    // Stored names keep their order and win over a fetched model with the same id, so they carry
    // none of its price or context. Stored {b} and fetched {a, b} give the bare b, then the
    // fetched a.
    std::vector<CloudModel> out;
    out.reserve(settings.models.size() + fetched.size());
    for (const auto& name : settings.models)
        out.push_back(model_from_id(name));
    for (auto& model : fetched)
        if (std::find(settings.models.begin(), settings.models.end(), model.id) == settings.models.end())
            out.push_back(std::move(model));
    return out;
}

using Listed = Result<std::vector<CloudModel>>;

// One listing from its first request to its result. It owns the connection and the credential but
// only refers to the Cloud, which must outlive it. Its coroutines work through `this`, so the
// object has to stay in place until run() has finished.
class Lister {
public:
    Lister(Connection connection, Credential credential, Cloud& cloud)
        : connection_(std::move(connection)), credential_(std::move(credential)), cloud_(cloud) {}

    asio::awaitable<Listed> run() {
        const Settings& s = connection_.settings;
        switch (connection_.kind) {
            case Kind::OpenAi:
                co_return co_await data_list(fmt::format("{}/v1/models", kOpenAiOrigin));
            case Kind::Anthropic:
                co_return co_await data_list(fmt::format("{}/v1/models?limit=100", kAnthropicOrigin));
            case Kind::Gemini:
                co_return co_await data_list(fmt::format("{}/v1beta/openai/models", kGeminiOrigin));
            case Kind::OpenRouter: {
                // Only the success of this request matters and its text is dropped; a refused key
                // ends the listing here, before the models are asked for.
                auto key_test = co_await checked(fmt::format("{}/api/v1/key", kOpenRouterOrigin));
                if (!key_test) co_return fail(std::move(key_test.error()));
                co_return co_await data_list(fmt::format("{}/api/v1/models", kOpenRouterOrigin));
            }
            case Kind::Custom:
                co_return co_await custom();
            case Kind::Azure: {
                // The returned list is fetched for the key's sake and then ignored: the result is
                // just the names stored in the settings.
                auto key_test = co_await checked(fmt::format("{}/openai/v1/models", s.base_url));
                if (!key_test) co_return fail(std::move(key_test.error()));
                co_return joined(s, {});
            }
            case Kind::Bedrock: {
                const std::string origin = fmt::format("https://{}", bedrock_control_host(s.region));
                // The two lists are fetched one after the other and both are required: if either
                // fails, its error is the result and no half list is shown.
                CO_TRY_LET(models, co_await checked(origin + "/foundation-models?byOutputModality=TEXT"));
                CO_TRY_LET(profiles,
                           co_await checked(origin +
                                            "/inference-profiles?maxResults=1000&typeEquals=SYSTEM_DEFINED"));
                co_return joined(s, read_bedrock_lists(models, profiles));
            }
            case Kind::Vertex: {
                // The token is not used further; obtaining it is the check. A missing credential
                // is passed on as an empty key, so it is access_token that reports any trouble
                // with it.
                google::ServiceAccount account{connection_.id, s.client_email, s.private_key_id,
                                               credential_.value_or(std::string())};
                auto token =
                    co_await google::access_token(std::move(account), cloud_.google_tokens(), cloud_.client(),
                                                  cloud_.clock(), cloud_.options().token_exchange);
                if (!token) co_return fail(std::move(token.error()));
                co_return joined(s, {});
            }
            case Kind::Hosted:
                co_return co_await hosted();
        }
        // Every case above returns, so this is reached only by a kind that none of them handles.
        co_return fail(std::string(kInvalidAddressText));
    }

private:
    asio::awaitable<Result<std::shared_ptr<http::Transfer>>> send(std::string address,
                                                                  std::optional<std::string> body = {}) {
        // Gives the transfer whatever the provider's status is, so callers must look at the status
        // themselves or hand the transfer to send_checked. The test is for the presence of a body,
        // not its length: an empty string also makes a POST.
        ProviderRequest request = new_request(connection_, credential_, std::move(address));
        if (body) {
            request.method = "POST";
            request.body = std::move(body);
        }
        co_return co_await request_headers(cloud_, std::move(request));
    }

    asio::awaitable<Result<std::string>> checked(std::string address) {
        CO_TRY_LET(transfer, co_await send(std::move(address)));
        co_return co_await send_checked(std::move(transfer));
    }

    asio::awaitable<Listed> data_list(std::string address) {
        CO_TRY_LET(body, co_await checked(std::move(address)));
        co_return joined(connection_.settings, read_data_list(body));
    }

    asio::awaitable<Listed> custom() {
        // Tries the server as Ollama first, since that tells more about each model, and falls back
        // to the "/models" list under the base address. Failures on the Ollama side are not
        // reported; the fallback then decides the outcome.
        const std::string root = ollama_root(connection_.settings.base_url);
        if (co_await answers_as_ollama(root)) {
            auto tags = co_await send(root + "/api/tags");
            std::optional<std::string> body;
            if (tags) {
                auto text = co_await send_checked(std::move(*tags));
                if (text) body = std::move(*text);
            }
            // An answer without tags still counts as a listing and gives the stored names alone.
            // Only a failed tags request goes on to the fallback.
            if (body) co_return co_await ollama_listing(root, read_ollama_tags(*body));
        }
        CO_TRY_LET(transfer, co_await send(connection_.settings.base_url + "/models"));
        // The status is read before send_checked takes the transfer, because these two values lead
        // to a result where send_checked would give an error.
        const int status = transfer->head().status;
        // A server without a list route still serves the names the user typed.
        if (status == 404 || status == 405) co_return joined(connection_.settings, {});
        CO_TRY_LET(body, co_await send_checked(std::move(transfer)));
        co_return joined(connection_.settings, read_data_list(body));
    }

    // A failed request, an error status or an unexpected body all mean no, so probing another kind
    // of server never fails the listing.
    asio::awaitable<bool> answers_as_ollama(const std::string& root) {
        auto transfer = co_await send(root + "/api/version");
        if (!transfer || !(*transfer)->head().success()) co_return false;
        co_return is_ollama_version(co_await read_text(std::move(*transfer)));
    }

    // Both parameters are references, and the caller passes a temporary tag list. That holds only
    // because it awaits this coroutine within the same expression; started and awaited later, it
    // would read a destroyed vector.
    asio::awaitable<Listed> ollama_listing(const std::string& root, const std::vector<std::string>& tags) {
        std::vector<CloudModel> out;
        for (const auto& name : collect_unlisted_models(connection_.settings.models, tags)) {
            const std::string request = json::to_text(json::Value(json::Object{{"model", name}}));
            std::string body;
            // One request per name, in turn. When it fails or is refused, `body` stays empty and
            // the model is still listed, only without a context size.
            if (auto transfer = co_await send(root + "/api/show", request);
                transfer && (*transfer)->head().success())
                body = co_await read_text(std::move(*transfer));
            CloudModel model = model_from_id(name);
            model.context = read_ollama_context(body);
            model.server = std::string(kOllamaServer);
            out.push_back(std::move(model));
        }
        co_return out;
    }

    asio::awaitable<Listed> hosted() {
        auto address = account::website_url(cloud_.options().website, kHostedStatusPath);
        if (!address) co_return fail(std::move(address.error()));
        auto transfer = co_await send(std::move(*address));
        if (!transfer) co_return fail(std::move(transfer.error()));
        // Copied out before the transfer is moved into read_text. The body is read for either
        // status, as it holds the models or the details of the error.
        const http::Head head = (*transfer)->head();
        const std::string body = co_await read_text(std::move(*transfer));
        // The clamp keeps the narrowing to 16 bits from wrapping: 65536 would turn into 0, and -1
        // into 65535.
        if (!head.success())
            co_return fail(
                hosted_error(static_cast<std::uint16_t>(std::clamp(head.status, 0, 0xFFFF)), body));
        co_return joined(connection_.settings, read_hosted_models(body));
    }

    Connection connection_;
    Credential credential_;
    Cloud& cloud_;
};

}  // namespace

// The version must be the only member: {"version":"0.5.1"} passes, but the same object with a
// second member does not. This keeps other servers that answer on this path from being taken for
// Ollama.
bool is_ollama_version(std::string_view body) {
    const json::Value v = parsed(body);
    if (!v.is_object() || v.as_object().size() != 1) return false;
    const json::Value* version = v.get("version");
    return version && version->is_string();
}

// "name" wins when both members are strings; with neither, the caller skips the element.
std::optional<std::string> read_ollama_tag(const json::Value& element) {
    if (auto name = string_member(element, "name")) return name;
    return string_member(element, "model");
}

std::vector<std::string> read_ollama_tags(std::string_view body) {
    const json::Value answer = parsed(body);
    std::vector<std::string> names;
    for (const json::Value& element : elements(answer, "models"))
        if (auto name = read_ollama_tag(element)) names.push_back(std::move(*name));
    return names;
}

// A num_ctx line in the parameters wins over the model's own context_length. Parameters of "stop
// x\nnum_ctx 8192" give 8192 whatever model_info says; without a readable num_ctx line, a
// "llama.context_length" of 131072 is returned.
std::optional<std::uint64_t> read_ollama_context(std::string_view body) {
    const json::Value v = parsed(body);
    if (auto parameters = string_member(v, "parameters")) {
        std::string_view rest = *parameters;
        while (true) {
            const std::size_t end = rest.find('\n');
            // Without a further newline `end` is npos and substr takes the whole rest, so the last
            // line is examined before the loop ends.
            std::string_view line = rest.substr(0, end);
            if (line.ends_with('\r')) line.remove_suffix(1);
            line = white_space::trim(line);
            // A line that starts with the name but has no plain number after it is passed over,
            // and the search goes on with the next line.
            if (line.starts_with(kNumCtx))
                if (auto n = unsigned_decimal(white_space::trim(line.substr(kNumCtx.size())))) return n;
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    if (const json::Value* info = v.get("model_info"); info && info->is_object()) {
        // The members are kept in ascending byte order of their names.
        for (const auto& member : info->as_object()) {
            // The first member with the suffix decides: if its value is no unsigned integer, the
            // context is unknown, and later members are not tried.
            if (!member.key.ends_with(kContextSuffix)) continue;
            if (member.value.is_u64()) return member.value.as_u64();
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Stored names lead, in their own order, and the listed ones follow in theirs. Stored {b} with
// listed {a, b} gives b, a.
std::vector<std::string> collect_unlisted_models(const std::vector<std::string>& stored,
                                                 const std::vector<std::string>& listed) {
    std::vector<std::string> out = stored;
    for (const auto& name : listed)
        if (std::find(stored.begin(), stored.end(), name) == stored.end()) out.push_back(name);
    return out;
}

// Only the id is required; a profile without a name gets an empty one.
std::optional<CloudModel> read_bedrock_profile(const json::Value& element) {
    auto id = string_member(element, "inferenceProfileId");
    if (!id) return std::nullopt;
    CloudModel model;
    model.id = std::move(*id);
    model.name = string_member(element, "inferenceProfileName").value_or(std::string());
    return model;
}

// The tests differ in how they treat a missing member. Output modalities and inference types must
// be present and hold the wanted value, while a model is turned down for streaming or lifecycle
// only when the answer says outright false or LEGACY.
bool usable_bedrock_model(const json::Value& element) {
    if (!holds_string(element.get("outputModalities"), "TEXT")) return false;
    if (!holds_string(element.get("inferenceTypesSupported"), "ON_DEMAND")) return false;
    if (const json::Value* streaming = element.get("responseStreamingSupported");
        streaming && streaming->is_bool() && !streaming->as_bool())
        return false;
    if (const json::Value* lifecycle = element.get("modelLifecycle"); lifecycle && lifecycle->is_object())
        if (string_member(*lifecycle, "status") == std::optional<std::string>("LEGACY")) return false;
    return true;
}

std::optional<CloudModel> read_bedrock_model(const json::Value& element) {
    auto id = string_member(element, "modelId");
    if (!id) return std::nullopt;
    const std::string provider = string_member(element, "providerName").value_or(std::string());
    // Taken before `id` is moved into the model below, since the id stands in for a missing name.
    // Provider "Acme" and model "One" give "Acme One"; without a provider, the trim removes the
    // leading space.
    const std::string model_part = string_member(element, "modelName").value_or(*id);
    CloudModel model;
    model.name = std::string(white_space::trim(provider + " " + model_part));
    model.id = std::move(*id);
    return model;
}

// Profiles come before the plain models. A profile is left out only when its status says INACTIVE,
// so one without a status stays. A body without the expected array adds nothing, and the other
// list is still read.
std::vector<CloudModel> read_bedrock_lists(std::string_view models_body, std::string_view profiles_body) {
    const json::Value models_answer = parsed(models_body), profiles_answer = parsed(profiles_body);
    std::vector<CloudModel> out;
    for (const json::Value& element : elements(profiles_answer, "inferenceProfileSummaries")) {
        if (string_member(element, "status") == std::optional<std::string>("INACTIVE")) continue;
        if (auto model = read_bedrock_profile(element)) out.push_back(std::move(*model));
    }
    for (const json::Value& element : elements(models_answer, "modelSummaries"))
        if (usable_bedrock_model(element))
            if (auto model = read_bedrock_model(element)) out.push_back(std::move(*model));
    return out;
}

// Both members are required here, so an element without a name is dropped instead of being shown
// under its id.
std::optional<CloudModel> read_id_name(const json::Value& element) {
    auto id = string_member(element, "id");
    auto name = string_member(element, "name");
    if (!id || !name) return std::nullopt;
    CloudModel model;
    model.id = std::move(*id);
    model.name = std::move(*name);
    return model;
}

std::vector<CloudModel> read_hosted_models(std::string_view body) {
    const json::Value answer = parsed(body);
    std::vector<CloudModel> out;
    for (const json::Value& element : elements(answer, "models"))
        if (auto model = read_id_name(element)) out.push_back(std::move(*model));
    return out;
}

// This is the host of the control plane, which serves the lists; chats go to the separate runtime
// host. The region is inserted unchanged.
std::string bedrock_control_host(std::string_view region) {
    return fmt::format("bedrock.{}.amazonaws.com", region);
}

// The connection and the credential are taken by value so that they survive the caller while
// requests are pending. The Lister lives in this coroutine's frame, which keeps it in place until
// run() is done; `cloud` must outlive the call.
asio::awaitable<Result<std::vector<CloudModel>>> list_models(Connection connection, Credential credential,
                                                             Cloud& cloud) {
    Lister lister(std::move(connection), std::move(credential), cloud);
    co_return co_await lister.run();
}

}  // namespace velmoran::cloud
