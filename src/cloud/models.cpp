/*
 * Turns a provider's "data" list into models sorted by id, without duplicates. Each element passes
 * through read_model_entry, which settles the id and the name and takes prices and context where
 * they are readable. An element without an id is skipped, and an unreadable price or context only
 * leaves that field empty. Prices arrive as decimal text and are checked by hand before
 * conversion.
 */
#include "cloud/models.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "json/reader.h"

namespace velmoran::cloud {

namespace {

constexpr std::string_view kGeminiPrefix = "models/";
constexpr double kTokensPerPrice = 1'000'000.0;
constexpr double kKeptDecimals = 1'000'000.0;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A decimal number with an optional sign and exponent ("+1", ".5", "5.", "1e-6"), or infinity spelled
// out; checked by hand because the library readers differ on a leading "+" and on "inf", and NaN is
// never a price.
std::optional<double> parse_decimal(std::string_view text) {
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity"))
        return negative ? -HUGE_VAL : HUGE_VAL;
    std::size_t at = 0, digits = 0;
    while (at < rest.size() && is_digit(rest[at]))
        ++at, ++digits;
    if (at < rest.size() && rest[at] == '.') {
        ++at;
        while (at < rest.size() && is_digit(rest[at]))
            ++at, ++digits;
    }
    // Digits on either side of the point are counted together, so "5." and ".5" pass while "." and
    // an empty text do not.
    if (digits == 0) return std::nullopt;
    if (at < rest.size() && (rest[at] == 'e' || rest[at] == 'E')) {
        ++at;
        if (at < rest.size() && (rest[at] == '+' || rest[at] == '-')) ++at;
        const std::size_t exponent_start = at;
        while (at < rest.size() && is_digit(rest[at]))
            ++at;
        // "1e" is refused as a whole; strtod alone would stop before the "e" and read 1.
        if (at == exponent_start) return std::nullopt;
    }
    if (at != rest.size()) return std::nullopt;
    // The grammar is checked; strtod reads exactly this text (the C locale's decimal point).
    const std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
}

std::optional<std::string> string_of(const json::Value& object, std::string_view key) {
    const json::Value* v = object.get(key);
    if (v && v->is_string()) return v->as_string();
    return std::nullopt;
}

}  // namespace

CloudModel model_from_id(std::string id) {
    CloudModel model;
    model.name = id;
    model.id = std::move(id);
    return model;
}

std::optional<double> read_price(const json::Value* member) {
    if (!member || !member->is_string()) return std::nullopt;
    auto value = parse_decimal(member->as_string());
    // Written as a negated comparison so that NaN would fail it too. A "-1" gives no price, while
    // "0" is a valid one.
    if (!value || !(*value >= 0)) return std::nullopt;
    // Scales the price of one token to a million and rounds to six decimals, which removes the
    // noise of binary fractions: "0.00000015" becomes 0.15.
    return std::round(*value * kTokensPerPrice * kKeptDecimals) / kKeptDecimals;
}

std::optional<CloudModel> read_model_entry(const json::Value& element) {
    auto id = string_of(element, "id");
    if (!id) return std::nullopt;
    std::string_view bare = *id;
    // Strips the prefix as often as it occurs, so "models/x" and "x" end up with the same id and
    // read_data_list can merge them.
    while (bare.starts_with(kGeminiPrefix))
        bare.remove_prefix(kGeminiPrefix.size());
    CloudModel model;
    model.id = std::string(bare);
    model.name = string_of(element, "display_name").value_or(string_of(element, "name").value_or(model.id));
    if (const json::Value* pricing = element.get("pricing"); pricing && pricing->is_object()) {
        auto input = read_price(pricing->get("prompt"));
        auto output = read_price(pricing->get("completion"));
        // A price needs both directions; with only one readable, none is set. The two cache prices
        // may be missing.
        if (input && output)
            model.price = ModelPrice{*input, *output, read_price(pricing->get("input_cache_read")),
                                     read_price(pricing->get("input_cache_write"))};
    }
    if (const json::Value* context = element.get("context_length"); context && context->is_u64())
        model.context = context->as_u64();
    return model;
}

std::vector<CloudModel> read_data_list(std::string_view body) {
    const json::Value parsed = json::parse(body).value_or(json::Value(nullptr));
    const json::Value* data = parsed.get("data");
    if (!data || !data->is_array()) return {};
    std::vector<CloudModel> models;
    for (const json::Value& element : data->as_array())
        if (auto model = read_model_entry(element)) models.push_back(std::move(*model));
    // std::unique removes only neighbours, so the sort must come first. Its stability decides
    // which duplicate stays: the one that came first in the answer.
    std::stable_sort(models.begin(), models.end(),
                     [](const CloudModel& a, const CloudModel& b) { return a.id < b.id; });
    models.erase(std::unique(models.begin(), models.end(),
                             [](const CloudModel& a, const CloudModel& b) { return a.id == b.id; }),
                 models.end());
    return models;
}

}  // namespace velmoran::cloud
