// Connections: kinds, the stored list and what start-up keeps of it, finding a connection, the keys
// in the credential store, and the model-name check.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "cloud/connections.h"
#include "cloud/support.h"
#include "json/record.h"

namespace velmoran::cloud_test {
namespace {

using cloud::Cloud;
using cloud::Connection;
using cloud::Kind;

// Builds a Cloud from stored text and turns a creation error into an exception, so a test that
// could not start fails with that message instead of dereferencing an empty result. Passing
// nullopt stands for nothing having been stored.
std::shared_ptr<Cloud> cloud_of(std::optional<std::string_view> stored) {
    auto made = Cloud::create(stored);
    if (!made) throw std::runtime_error(made.error().message);
    return *made;
}

// Settings with nothing filled in, as they are written: all eight keys are present and sorted, and
// models is an empty array. The list tests splice this into their expected text, so a new settings
// field has to be added here too.
constexpr std::string_view kEmptySettings =
    R"({"accessKeyId":"","baseUrl":"","bedrockAuth":"","clientEmail":"","models":[],"privateKeyId":"","projectId":"","region":""})";

TEST(CloudKinds, NamesAndKeyEntries) {
    // An empty entry stands for a kind that has no key entry of its own.
    struct Case {
        Kind kind;
        std::string_view json, display, entry;
    };
    // Every case uses the connection id c-1. The first four kinds ignore it and name the entry
    // after the kind, so each has a single shared key. The next four build the entry from the id,
    // so two connections of the same kind keep separate keys.
    const Case cases[] = {
        {Kind::OpenAi, "openai", "OpenAI", "provider:openai"},
        {Kind::Anthropic, "anthropic", "Anthropic", "provider:anthropic"},
        {Kind::Gemini, "gemini", "Google Gemini", "provider:gemini"},
        {Kind::OpenRouter, "openrouter", "OpenRouter", "provider:openrouter"},
        {Kind::Custom, "custom", "OpenAI-compatible", "connection:c-1"},
        {Kind::Azure, "azure", "Azure OpenAI", "connection:c-1"},
        {Kind::Bedrock, "bedrock", "AWS Bedrock", "connection:c-1"},
        {Kind::Vertex, "vertex", "Google Vertex AI", "connection:c-1"},
        {Kind::Hosted, "hosted", "Hosted models", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cloud::json_name(c.kind), c.json);
        EXPECT_EQ(cloud::display_name(c.kind), c.display);
        EXPECT_EQ(json::to_text(c.kind), "\"" + std::string(c.json) + "\"");
        auto entry = cloud::key_entry(Connection{"c-1", c.kind, "n", {}});
        // value_or makes a missing entry look the same as an empty one, so the next check is what
        // tells the two apart: only the hosted kind may have no entry.
        EXPECT_EQ(entry.value_or(""), c.entry) << c.json;
        EXPECT_EQ(entry.has_value(), c.kind != Kind::Hosted) << c.json;
    }
}

TEST(CloudConnectionRecord, ReadingRefusals) {
    struct Case {
        std::string_view name, text, expected;
    };
    // The messages are compared in full, so wording and the order of the listed kinds both count.
    // A field may be left out, but an explicit null is refused rather than read as a default. The
    // last case gives nine elements for eight settings.
    const Case cases[] = {
        {"unknown kind", R"({"kind":"Vertex"})",
         "unknown variant `Vertex`, expected one of `openai`, `anthropic`, `gemini`, `openrouter`, `custom`, "
         "`azure`, `bedrock`, `vertex`, `hosted`"},
        {"no kind", R"({"name":"x"})", "missing field `kind`"},
        {"settings null", R"({"kind":"bedrock","settings":null})",
         "invalid type: null, expected struct Settings"},
        {"a setting null", R"({"kind":"bedrock","settings":{"region":null}})",
         "invalid type: null, expected a string"},
        {"models null", R"({"kind":"bedrock","settings":{"models":null}})",
         "invalid type: null, expected a sequence"},
        {"kind with content", R"({"kind":{"vertex":{}}})", "invalid type: map, expected unit"},
        {"nine settings", R"({"kind":"custom","settings":["","","","","","","",[],""]})",
         "invalid length 9, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.text);
        // The text itself must parse, so that the refusal checked below comes from reading the
        // record and not from the JSON parser.
        ASSERT_TRUE(value) << c.name;
        auto read = json::from_value<Connection>(*value);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().message, c.expected) << c.name;
    }
}

// Only the kind is required; whatever else is absent becomes empty.
TEST(CloudConnectionRecord, ReadingForms) {
    struct Case {
        std::string_view name, text;
        Connection expected;
    };
    // Records and settings may also be arrays. Elements are then matched by the order of the
    // struct's members, not by the sorted key order used for writing, and trailing ones may be
    // left out: four settings elements fill the first four members and leave the other four empty.
    // A kind given as a one-key object is accepted when its value is null, while the refusals
    // above show that an empty object there is not.
    const Case cases[] = {
        {"kind alone", R"({"kind":"custom"})", {"", Kind::Custom, "", {}}},
        {"array of id and kind", R"(["","azure"])", {"", Kind::Azure, "", {}}},
        {"kind as a one-key object", R"({"kind":{"vertex":null}})", {"", Kind::Vertex, "", {}}},
        {"hasKey and other keys passed over",
         R"({"kind":"custom","hasKey":true,"extra":[1]})",
         {"", Kind::Custom, "", {}}},
        {"settings as an array",
         R"({"id":"b","kind":"bedrock","settings":["","eu-west-1","accessKey","AKID"]})",
         {"b", Kind::Bedrock, "", {"", "eu-west-1", "accessKey", "AKID", "", "", "", {}}}},
    };
    for (const auto& c : cases) {
        auto read = json::from_value<Connection>(*json::parse(c.text));
        // The streamed error is evaluated only when the assertion fails, so error() is never
        // called on a successful read.
        ASSERT_TRUE(read) << c.name << ": " << read.error().message;
        EXPECT_EQ(*read, c.expected) << c.name;
    }
}

TEST(CloudStoredList, StartUpKeepsWhatItCannotReadAndDropsBuiltIns) {
    // Nine elements with three fates. The custom, azure and hosted-2 records become connections.
    // The one without a kind, the number 5, the bedrock one with a null region and the one with a
    // capitalised kind can't be read and are kept as they are. The openai and openrouter records
    // are readable but dropped, which gives 3 + 4 + 2 = 9.
    const std::string stored =
        std::string("[") +
        R"({"settings":{"models":["llama3","qwen"],"baseUrl":"http://127.0.0.1:11434/v1"},"name":"Ollama","kind":"custom","id":"custom-0a1b2c3d"},)"
        R"({"name":"no kind","z":{"b":1,"a":2}},)"
        R"(5,)"
        R"({"kind":"openai","id":"openai","name":"Old OpenAI"},)"
        R"({"kind":"openrouter"},)"
        R"(["azure-00000001","azure","Work",{"baseUrl":"https://r.openai.azure.com"}],)"
        R"({"kind":"bedrock","id":"bedrock-1","settings":{"region":null}},)"
        R"({"kind":"hosted","id":"hosted-2"},)"
        R"({"kind":"Custom"})"
        "]";
    auto cloud = cloud_of(stored);

    auto list = cloud->list();
    // Asserted rather than expected, because the lines below index into the list.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "custom-0a1b2c3d");
    EXPECT_EQ(list[0].settings.models, (std::vector<std::string>{"llama3", "qwen"}));
    EXPECT_EQ(list[1].id, "azure-00000001");
    EXPECT_EQ(list[1].name, "Work");
    // A stored hosted record stays in the list, unlike the openai and openrouter ones.
    EXPECT_EQ(list[2].kind, Kind::Hosted);
    EXPECT_EQ(cloud->kept_entries().size(), 4u);

    // Connections first, keys sorted at every level, then the kept elements as they were read.
    const std::string expected =
        std::string("[") +
        R"({"id":"custom-0a1b2c3d","kind":"custom","name":"Ollama","settings":{"accessKeyId":"","baseUrl":"http://127.0.0.1:11434/v1","bedrockAuth":"","clientEmail":"","models":["llama3","qwen"],"privateKeyId":"","projectId":"","region":""}},)"
        R"({"id":"azure-00000001","kind":"azure","name":"Work","settings":{"accessKeyId":"","baseUrl":"https://r.openai.azure.com","bedrockAuth":"","clientEmail":"","models":[],"privateKeyId":"","projectId":"","region":""}},)"
        R"({"id":"hosted-2","kind":"hosted","name":"","settings":)" +
        std::string(kEmptySettings) + "}," +
        R"({"name":"no kind","z":{"a":2,"b":1}},)"
        R"(5,)"
        R"({"id":"bedrock-1","kind":"bedrock","settings":{"region":null}},)"
        R"({"kind":"Custom"})"
        "]";
    // The azure record came in as an array and goes out as an object with all eight settings
    // filled in. The unreadable bedrock record keeps its null region and gains no defaults, so
    // saving doesn't alter data that this code can't interpret.
    EXPECT_EQ(cloud::stored_list_json(*cloud), expected);

    // What was written reads back to the same state.
    auto again = cloud_of(cloud::stored_list_json(*cloud));
    EXPECT_EQ(again->list(), cloud->list());
    EXPECT_EQ(again->kept_entries(), cloud->kept_entries());
    // A second write gives the same bytes: the connections already come first, so nothing moves
    // again.
    EXPECT_EQ(cloud::stored_list_json(*again), expected);
}

TEST(CloudStoredList, TextThatIsNotOneArrayGivesEmptyLists) {
    // None of these makes creation fail, since cloud_of would throw. A broken text is given up as
    // a whole: "[1] [2]" does not leave 1 among the kept entries. The quoted "[]" is a JSON
    // string, not an array. The last text is a valid empty array with spaces around it and ends in
    // the same state.
    const std::optional<std::string_view> texts[] = {
        std::nullopt, "",        "{}", "null", "\"[]\"", "[1] [2]", "[{\"kind\":\"custom\"}",
        "not json",   "  [  ]  "};
    for (const auto& text : texts) {
        auto cloud = cloud_of(text);
        EXPECT_TRUE(cloud->list().empty()) << text.value_or("<none>");
        EXPECT_TRUE(cloud->kept_entries().empty()) << text.value_or("<none>");
        EXPECT_EQ(cloud::stored_list_json(*cloud), "[]") << text.value_or("<none>");
    }
}

TEST(CloudStoredList, SavedAndLoadedThroughTheMainStore) {
    require_keyring();
    CloudApp t(R"({"not":"a list"})");
    EXPECT_TRUE(t.cloud().list().empty());
    // Starting up with an unreadable list leaves the stored text untouched; it is replaced only by
    // the save further down.
    EXPECT_EQ(t.stored(), R"({"not":"a list"})");

    t.cloud().put(Connection{"custom-1", Kind::Custom, "Mine", at_address("http://localhost:8080/v1")});
    t.cloud().put(Connection{"vertex-1", Kind::Vertex, "V", vertex_settings("us", "p")});
    // Putting an id that is already in the list replaces the whole connection in its old place:
    // custom-1 stays ahead of vertex-1 and loses its address, because the new settings are empty.
    t.cloud().put(Connection{"custom-1", Kind::Custom, "Renamed", {}});
    ASSERT_TRUE(cloud::save_connections(t.db(), t.cloud()));
    const std::string saved = t.stored();
    EXPECT_EQ(
        saved,
        std::string(R"([{"id":"custom-1","kind":"custom","name":"Renamed","settings":)") +
            std::string(kEmptySettings) +
            R"(},{"id":"vertex-1","kind":"vertex","name":"V","settings":{"accessKeyId":"","baseUrl":"","bedrockAuth":"","clientEmail":"","models":[],"privateKeyId":"","projectId":"p","region":"us"}}])");

    auto reloaded = cloud::load_connections(t.db());
    ASSERT_TRUE(reloaded);
    EXPECT_EQ((*reloaded)->list(), t.cloud().list());
}

TEST(CloudStoredList, StoreFailures) {
    require_keyring();
    {
        CloudApp t("[]");
        // With the table gone the save fails, and the engine's own message is passed on unchanged.
        ASSERT_TRUE(t.db().run([](store::Connection& c) { return c.execute_batch("DROP TABLE settings"); }));
        auto saved = cloud::save_connections(t.db(), t.cloud());
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message, "no such table: settings");
        // Start-up treats an engine error as nothing stored.
        auto loaded = cloud::load_connections(t.db());
        ASSERT_TRUE(loaded);
        EXPECT_TRUE((*loaded)->list().empty());
    }
    {
        // One readable connection is stored, so an empty list after loading shows that the store
        // was not read.
        CloudApp t(R"([{"kind":"custom","id":"custom-1"}])");
        // An exception thrown while the store is held poisons its lock. It also passes through to
        // the caller, so it is caught here to let the test go on to the calls that follow.
        try {
            (void)t.db().with([](store::Connection&) -> int { throw std::runtime_error("holder failed"); });
        } catch (const std::runtime_error&) {
        }
        auto saved = cloud::save_connections(t.db(), t.cloud());
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message, "storage is unavailable");
        auto loaded = cloud::load_connections(t.db());
        ASSERT_TRUE(loaded);
        EXPECT_TRUE((*loaded)->list().empty()) << "a poisoned lock counts as nothing stored";
    }
}

TEST(CloudConnectionLookup, BuiltInsWithoutTheListStoredOnesByCopy) {
    // The stored hosted record has a name of its own, which shows below that a built-in id is
    // answered before the list is consulted: the lookup returns the built-in name.
    auto cloud =
        cloud_of(R"([{"kind":"hosted","id":"hosted","name":"Stored hosted"},{"kind":"custom","id":"c"}])");
    auto hosted = cloud::connection(*cloud, "hosted");
    ASSERT_TRUE(hosted);
    EXPECT_EQ(*hosted, (Connection{"hosted", Kind::Hosted, "Hosted models", {}}));
    // Found although the list holds no such record.
    auto openai = cloud::connection(*cloud, "openai");
    ASSERT_TRUE(openai);
    EXPECT_EQ(*openai, (Connection{"openai", Kind::OpenAi, "OpenAI", {}}));
    EXPECT_EQ(cloud::connection(*cloud, "c")->kind, Kind::Custom);
    // Ids must match exactly: a display name, a kind that is not an id, and an id with a trailing
    // space all fail like an empty one.
    for (std::string_view missing : {"", "OpenAI", "custom", "c "})
        EXPECT_EQ(cloud::connection(*cloud, missing).error().message,
                  "That cloud connection no longer exists.")
            << missing;
}

TEST(CloudKeys, ReadAndSaveThroughTheCredentialStore) {
    require_keyring();
    CloudApp t;
    auto& cloud = t.cloud();
    const Connection openai = cloud::builtin_connection(Kind::OpenAi);
    const Connection vertex{"vertex-1", Kind::Vertex, "V", {}};
    const Connection custom{"custom-1", Kind::Custom, "C", {}};
    const Connection hosted = cloud::builtin_connection(Kind::Hosted);

    EXPECT_EQ(cloud::read_key(cloud, openai), std::nullopt);
    ASSERT_TRUE(cloud::save_key(cloud, openai, "sk-live"));
    EXPECT_EQ(cloud::read_key(cloud, openai), "sk-live");
    // Reads the store directly, so the entry name is checked independently of read_key.
    EXPECT_EQ(keychain::read_secret(t.keys().service(), "provider:openai"), "sk-live");

    // The length is given because the bytes include zeros, and without it the string would end at
    // the first one. A vertex key is stored as raw bytes and need not be UTF-8, whereas the custom
    // connection below refuses such a key.
    const std::string der("\x30\x82\x04\xbd\x02\x01\x00\xff\x00", 9);
    ASSERT_TRUE(cloud::save_key(cloud, vertex, der));
    EXPECT_EQ(cloud::read_key(cloud, vertex), der);
    EXPECT_EQ(keychain::read_secret_raw(t.keys().service(), "connection:vertex-1"), der);

    EXPECT_EQ(cloud::save_key(cloud, custom, "\xff\xfe").error().message, "That key isn't text.");
    // The refusal comes before any write, so no entry is left behind.
    EXPECT_EQ(keychain::read_secret(t.keys().service(), "connection:custom-1").error(),
              keychain::KeychainError::no_entry());
    // Saving an empty key succeeds, yet reading it back gives nothing.
    ASSERT_TRUE(cloud::save_key(cloud, custom, ""));
    EXPECT_EQ(cloud::read_key(cloud, custom), std::nullopt) << "an empty key counts as none";

    EXPECT_EQ(cloud::read_key(cloud, hosted), std::nullopt);
    // The hosted kind has no key entry, so its key is read from the account's device token. That
    // makes it readable here but not savable.
    ASSERT_TRUE(keychain::write_secret(t.keys().service(), "account:device_token", "device-token-1"));
    EXPECT_EQ(cloud::read_key(cloud, hosted), "device-token-1");
    EXPECT_EQ(cloud::save_key(cloud, hosted, "x").error().message,
              "Hosted models come with your account: sign in on the Account page.");

    // A text entry that holds bytes that aren't UTF-8 fails to read, and a failed read is no key.
    ASSERT_TRUE(keychain::write_secret_raw(t.keys().service(), "connection:custom-1", "\xff"));
    EXPECT_EQ(cloud::read_key(cloud, custom), std::nullopt);

    // Makes writes to the credential store fail with this text. The error adds its own prefix, and
    // the key saved earlier must survive the failed attempt.
    t.keys().failing_writes = "Platform failure: the collection is read-only";
    EXPECT_EQ(cloud::save_key(cloud, openai, "sk-new").error().message,
              "Could not save the key in the system keychain: Platform failure: the collection is read-only");
    EXPECT_EQ(cloud::read_key(cloud, openai), "sk-live");
}

TEST(CloudModelName, Check) {
    struct Case {
        std::string_view name;
        Kind kind;
        std::string model;
        bool usable;
    };
    // The limit is 200 bytes, and letters outside ASCII are fine, but spaces and control
    // characters are refused, including the non-ASCII ones. Slashes and double dots depend on the
    // kind: OpenRouter takes a slash and Bedrock doesn't, custom takes ".." and Vertex doesn't.
    // Some literals are split before the 4 because the escape would otherwise absorb that digit,
    // and the name with a zero byte needs its length, 5, spelled out.
    const Case cases[] = {
        {"plain", Kind::OpenAi, "gpt-4o-mini", true},
        {"slash for openrouter", Kind::OpenRouter, "meta-llama/llama-3.1-8b-instruct:free", true},
        {"dots for custom", Kind::Custom, "../models", true},
        {"200 bytes", Kind::Custom, std::string(200, 'm'), true},
        {"non-ASCII letters", Kind::Custom, "mod\xC3\xA8le", true},
        {"bedrock id", Kind::Bedrock, "anthropic.claude-3-5-sonnet-20240620-v1:0", true},
        {"vertex claude", Kind::Vertex, "claude-3-5-sonnet@20240620", true},
        {"empty", Kind::OpenAi, "", false},
        {"201 bytes", Kind::OpenAi, std::string(201, 'm'), false},
        {"space", Kind::OpenAi, "gpt 4", false},
        {"no-break space", Kind::OpenAi,
         "gpt\xC2\xA0"
         "4",
         false},
        {"ideographic space", Kind::OpenAi,
         "gpt\xE3\x80\x80"
         "4",
         false},
        {"tab", Kind::OpenAi, "gpt\t4", false},
        {"nul", Kind::OpenAi,
         std::string("gpt\0"
                     "4",
                     5),
         false},
        {"delete", Kind::OpenAi, "gpt\x7F", false},
        {"C1 control", Kind::OpenAi, "gpt\xC2\x85", false},
        {"slash for bedrock", Kind::Bedrock, "a/b", false},
        {"dots for vertex", Kind::Vertex, "gemini..pro", false},
        {"single dot for vertex", Kind::Vertex, "gemini-1.5-pro", true},
    };
    for (const auto& c : cases) {
        auto checked = cloud::check_model_name(c.kind, c.model);
        EXPECT_EQ(checked.has_value(), c.usable) << c.name;
        // The whole name is quoted only when it is short enough. At most 60 bytes means at most 60
        // characters, so the 201-byte name is left out here. Testing checked as well avoids
        // calling error() on a name that was wrongly accepted.
        if (!c.usable && !checked && c.model.size() <= 60) {
            EXPECT_EQ(checked.error().message, "\"" + c.model + "\" isn't a model name the app can use.")
                << c.name;
        }
    }
    // The message quotes at most 60 characters.
    std::string long_name;
    // Seventy two-byte letters make 140 bytes, so a cut counted in bytes would show up as a
    // shorter quote.
    for (int i = 0; i < 70; ++i)
        long_name += "\xC3\xA9";
    // The space is what gets the name refused: at 142 bytes it is still within the length limit.
    long_name += " x";
    // Sixty characters of two bytes each are the first 120 bytes, so the quote ends between
    // letters and before the offending space.
    EXPECT_EQ(cloud::check_model_name(Kind::Custom, long_name).error().message,
              "\"" + long_name.substr(0, 120) + "\" isn't a model name the app can use.");
}

}  // namespace
}  // namespace velmoran::cloud_test
