// The account settings cache: what account_config sends, what it keeps in "config.json" and what it
// falls back to, and two saves at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "account/server_config.h"
#include "json/reader.h"
#include "keychain/keychain.h"
#include "support/account_site.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace velmoran::server_config {
namespace {

namespace fs = std::filesystem;

using velmoran::test::read_file;

// The folder is made first because writing a file does not create its parents; create_directories
// accepts one that already exists.
void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    velmoran::test::write_file(path, text);
}

// A test starts signed out, with a running fake and its Website registered in the app. Tests that
// need a request to go out call sign_in first; without it the command falls back to the cache file
// alone.
class AccountConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // The app id serves as the keychain service here, in the Website and in sign_in. The three
        // must agree, or the command would look for the token under another name.
        ASSERT_TRUE(keychain::delete_secret(app_.app().paths().app_id, account::kDeviceTokenEntry));
        site_ = velmoran::testing::AccountSite::start();
        // This has to come before the first account_config, which finds the fake's address through
        // the managed Website.
        app_.app().manage(std::make_shared<account::Website>(site_->website(app_.app().paths().app_id)));
    }
    fs::path file() { return app_.app().paths().data_dir / "config.json"; }
    // The token is set on both sides: the fake learns to accept it, and the keychain gives it to
    // the command.
    void sign_in() {
        site_->add_token("dt_1");
        ASSERT_TRUE(keychain::write_secret(app_.app().paths().app_id, account::kDeviceTokenEntry, "dt_1"));
    }

    velmoran::testing::TestApp app_;
    std::unique_ptr<velmoran::testing::AccountSite> site_;
};

TEST_F(AccountConfig, FetchedObjectsAreKeptCompactWithSortedKeys) {
    sign_in();
    // With the folder gone, the save has to create it before it can write config.json.
    fs::remove_all(app_.app().paths().data_dir);
    // The keys are out of order at both levels, z before a and y before b, so the expected text
    // proves that nested objects are sorted too.
    site_->set_config(R"({"z":{"y":1,"b":[true]},"a":"x"})");
    EXPECT_EQ(app_.invoke("account_config"), R"({"a":"x","z":{"b":[true],"y":1}})");
    EXPECT_EQ(read_file(file()), R"({"a":"x","z":{"b":[true],"y":1}})") << "a missing data folder is made";
    EXPECT_FALSE(fs::exists(file().string() + ".tmp"));

    const auto requests = site_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/config/me?platform=linux&appVersion=0.3.0");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer dt_1");
}

TEST_F(AccountConfig, ArgumentsAndTheirDefaults) {
    sign_in();
    struct Case {
        std::string_view name;
        std::string_view payload;
        std::string_view target;
    };
    // A value made only of white space counts as missing and takes the default, but blanks around
    // a word are sent: " mac os " becomes +mac+os+. The & in "1.2&3" is sent as %26, so it cannot
    // begin another parameter.
    const Case cases[] = {
        {"none", "{}", "/api/config/me?platform=linux&appVersion=0.3.0"},
        {"null", R"({"platform":null,"appVersion":null})", "/api/config/me?platform=linux&appVersion=0.3.0"},
        {"empty and blank", R"({"platform":"","appVersion":" \t\n"})",
         "/api/config/me?platform=linux&appVersion=0.3.0"},
        {"blanks around a word are kept", R"({"platform":" mac os ","appVersion":"1.2&3"})",
         "/api/config/me?platform=+mac+os+&appVersion=1.2%263"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app_.invoke("account_config", c.payload), R"({"features":{"hosted":true}})") << c.name;
        // The fake keeps its requests across the cases, so only the last one belongs to the
        // current case.
        EXPECT_EQ(site_->requests().back().target, c.target) << c.name;
    }
    // A null falls back to the default, but a value of the wrong type is refused with an error
    // that names the argument.
    EXPECT_EQ(
        app_.invoke_error("account_config", R"({"platform":7})"),
        "invalid args `platform` for command `account_config`: invalid type: integer `7`, expected a string");
}

TEST_F(AccountConfig, AnythingButA2xxObjectLeavesTheCache) {
    sign_in();
    // The cached object differs from each scripted body, so getting it back shows that the body
    // was neither returned nor saved.
    write_text(file(), R"({"cached":true})");
    struct Case {
        std::string_view name;
        std::string_view answer;
    };
    const Case cases[] = {
        {"an array", R"({"status":200,"body":"[1,2]"})"},
        {"a string", R"({"status":200,"body":"\"text\""})"},
        {"not JSON", R"({"status":200,"body":"{\"a\":"})"},
        {"500", R"({"status":500,"body":"{\"a\":1}"})"},
        {"401 keeps token and cache", R"({"status":401,"body":"{\"a\":1}"})"},
        // libcurl sends again once when a kept-alive connection closes unanswered.
        {"no answer", R"({"drop":true},{"drop":true})"},
    };
    for (const auto& c : cases) {
        // The script is a JSON array of answers used in order. The brackets turn the last case
        // into two drops, one for the first send and one for the resend.
        site_->script("config", "[" + std::string(c.answer) + "]");
        EXPECT_EQ(app_.invoke("account_config"), R"({"cached":true})") << c.name;
        EXPECT_EQ(read_file(file()), R"({"cached":true})") << c.name;
    }
    // A 401 in this command does not sign the user out: the stored token stays.
    EXPECT_EQ(keychain::read_secret(app_.app().paths().app_id, account::kDeviceTokenEntry), "dt_1");
}

TEST_F(AccountConfig, AnUnreadableCacheIsNull) {
    // Text that does not parse and valid JSON that is no object give the same null, and so does an
    // empty file.
    const std::string_view contents[] = {"{broken", "[1,2]", "\"text\"", ""};
    for (auto text : contents) {
        write_text(file(), text);
        EXPECT_EQ(app_.invoke("account_config"), "null") << text;
    }
    EXPECT_TRUE(site_->requests().empty()) << "no token, no request";
}

TEST(AccountConfigSave, TwoSavesAtOnceLeaveOneWholeAnswer) {
    velmoran::testing::TempDir dir;
    const fs::path path = dir / "config.json";
    // The first answer is over 4 KB and the second a few bytes, so if the two writes mixed,
    // remains of the long one would show behind the short one.
    const json::Value first = *json::parse(R"({"first":")" + std::string(4096, 'a') + R"("})");
    const json::Value second = *json::parse(R"({"second":"b"})");

    // The first save holds its open, empty temporary file until the second has started.
    std::mutex mutex;
    std::condition_variable changed;
    bool second_entered = false;
    // Whether this thread is joinable tells the hook which save is calling: not yet joinable means
    // the first save, joinable means the second has been started.
    std::thread other;
    // The first save's Entered matches neither branch. Its Writing starts the second save and
    // waits, and waiting releases the mutex. The second save's Entered can then set the flag and
    // wake the first. The second save's own Writing finds the thread joinable, so no third save
    // starts.
    testing::set_save_hook([&](testing::SaveStage stage) {
        std::unique_lock lock(mutex);
        if (stage == testing::SaveStage::Entered && other.joinable()) {
            second_entered = true;
            changed.notify_all();
        } else if (stage == testing::SaveStage::Writing && !other.joinable()) {
            // The assignment happens under the mutex, and the new thread's hook takes that mutex
            // before it reads `other`, so it cannot see a half-assigned thread.
            other = std::thread([&] { save(path, second); });
            changed.wait(lock, [&] { return second_entered; });
        }
    });
    save(path, first);
    // The second save may still be running when the first returns, so it must end before the file
    // is read and the hook removed.
    other.join();
    // The hook holds references to this test's locals and would dangle in a later save if it
    // stayed set.
    testing::set_save_hook({});

    EXPECT_EQ(read_file(path), R"({"second":"b"})") << "the later save wins whole";
    EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
}

TEST(AccountConfigSave, PathsAndQueries) {
    // An empty data folder gives no path at all, not a config.json relative to the working
    // directory.
    EXPECT_EQ(config_path(""), std::nullopt);
    EXPECT_EQ(config_path("/data/app"), fs::path("/data/app/config.json"));
    EXPECT_EQ(config_query("https://a.test/api/config/me", "linux", "0.3.0"),
              "https://a.test/api/config/me?platform=linux&appVersion=0.3.0");
    // An address that already has a query is continued with & instead of ?. The é is escaped byte
    // by byte as UTF-8, hence two escapes, %C3%A9.
    EXPECT_EQ(config_query("https://a.test/x?k=v", "a b", "é"),
              "https://a.test/x?k=v&platform=a+b&appVersion=%C3%A9");
}

}  // namespace
}  // namespace velmoran::server_config
