// The readers of the providers' model lists, and the list's JSON form for the frontend.
#include <gtest/gtest.h>

#include <string>

#include "cloud/models.h"
#include "json/record.h"

namespace velmoran::cloud_test {
namespace {

// Each test row feeds a provider's reply, as literal JSON text, to read_data_list and compares the
// result with literal JSON text. listed joins the JSON form of the models with commas inside
// brackets, so no models give "[]". One string comparison thus covers which models survive, their
// order, which members are left out and how numbers are written.
std::string listed(std::string_view body) {
    std::string out;
    for (const auto& m : cloud::read_data_list(body))
        out += (out.empty() ? "" : ",") + json::to_text(m);
    return "[" + out + "]";
}

TEST(CloudModelList, DataListsAreReadLeniently) {
    struct Case {
        std::string_view name, body, expected;
    };
    // A row pins exact output. Prices go from one token to a million: "0.000003" becomes 3.0 and
    // "+3e-7" becomes 0.3, while input_cache_write never shows. The "models/" prefix is stripped
    // repeatedly, so "models/models/x" gives x, and a bare "models/" stays as an empty id that
    // sorts first. An id that isn't text drops its entry.
    const Case cases[] = {
        {"gemini prefixes",
         R"({"data":[{"id":"models/gemini-pro"},{"id":"models/models/x"},{"id":"models/"}]})",
         R"([{"id":"","name":""},{"id":"gemini-pro","name":"gemini-pro"},{"id":"x","name":"x"}])"},
        {"names", R"({"data":[{"id":"a","display_name":"A","name":"n"},{"id":"b","name":"B"},{"id":5}]})",
         R"([{"id":"a","name":"A"},{"id":"b","name":"B"}])"},
        {"prices per million",
         R"({"data":[{"id":"p","pricing":{"prompt":"0.000003","completion":"0.000015","input_cache_read":"+3e-7","input_cache_write":0.1}}]})",
         R"([{"id":"p","name":"p","price":{"input":3.0,"output":15.0,"cachedInput":0.3}}])"},
        {"negative prompt gives no price",
         R"({"data":[{"id":"p","pricing":{"prompt":"-1","completion":"0.1","input_cache_read":"1"}}]})",
         R"([{"id":"p","name":"p"}])"},
        {"no completion gives no price",
         R"({"data":[{"id":"p","pricing":{"prompt":"1","input_cache_read":"1"}}]})",
         R"([{"id":"p","name":"p"}])"},
        {"nan and words are not prices",
         R"({"data":[{"id":"p","pricing":{"prompt":"nan","completion":"1"}},{"id":"q","pricing":{"prompt":"1x","completion":"1"}}]})",
         R"([{"id":"p","name":"p"},{"id":"q","name":"q"}])"},
        {"context",
         R"({"data":[{"id":"a","context_length":4096},{"id":"b","context_length":4096.5},{"id":"c","context_length":-1}]})",
         R"([{"id":"a","name":"a","context":4096},{"id":"b","name":"b"},{"id":"c","name":"c"}])"},
        {"sorted by bytes, first duplicate wins",
         R"({"data":[{"id":"b","name":"first"},{"id":"ab"},{"id":"b","name":"second"},{"id":"a"}]})",
         R"([{"id":"a","name":"a"},{"id":"ab","name":"ab"},{"id":"b","name":"first"}])"},
        {"html page", "<html>models</html>", "[]"},
        {"data of another type", R"({"data":{"id":"a"}})", "[]"},
    };
    // EXPECT lets the later rows run after one fails.
    for (const auto& c : cases)
        EXPECT_EQ(listed(c.body), c.expected) << c.name;
}

}  // namespace
}  // namespace velmoran::cloud_test
