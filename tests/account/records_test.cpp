// The account website's answers as the core reads them, and the profile as the frontend gets it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "account/records.h"

namespace velmoran::account {
namespace {

// The columns expected below count the characters of this text (52) and of the plan (43), so
// changing either one moves them.
constexpr std::string_view kUser = R"({"id":"u_1","name":"Ada","email":"ada@example.test"})";
constexpr std::string_view kPlan = R"({"id":"pro","name":"Pro","status":"active"})";

// The text before the profile is 32 characters long, which is the base for the error columns. With
// a user but no plan, the profile ends at 32 + 8 for {"user": + 52 + 1 = 93, the column of the
// missing `plan`.
std::string exchange_text(std::string_view profile) {
    return R"({"deviceToken":"dt_1","profile":)" + std::string(profile) + "}";
}

// Gives "ok" or the reader's message, so good and bad input fit in one table. The value itself is
// dropped: these cases check acceptance, not the contents.
template <class T>
std::string read(std::string_view text) {
    auto got = json::from_text<T>(text);
    return got ? "ok" : got.error().message;
}

TEST(AccountRecords, ExchangeAnswers) {
    const std::string profile = R"({"user":)" + std::string(kUser) + R"(,"plan":)" + std::string(kPlan) + "}";
    struct Case {
        std::string_view name;
        std::string text;
        std::string_view expected;
    };
    // A record reads from an object by key or from an array by position. Errors point at the last
    // character read: a null plan begins after column 100 and is reported at 104. The whole answer
    // is 145 characters long, so after a blank the stray { stands at 147, while trailing white
    // space is accepted.
    const Case cases[] = {
        {"both forms", exchange_text(profile), "ok"},
        {"unknown keys at every level are skipped",
         R"({"extra":[1,{"a":null}],"deviceToken":"dt_1","profile":{"user":{"id":"u","name":"n","email":"e","x":{}},"Plan":1,"plan":{"id":"p","name":"n","status":"s","y":[]}}})",
         "ok"},
        {"array form inside array form", R"(["dt_1",[["u","n","e"],["p","n","s"]]])", "ok"},
        {"a profile without its plan", exchange_text(R"({"user":)" + std::string(kUser) + "}"),
         "missing field `plan` at line 1 column 93"},
        {"a plan that is null", exchange_text(R"({"user":)" + std::string(kUser) + R"(,"plan":null})"),
         "invalid type: null, expected struct AccountPlan at line 1 column 104"},
        {"an e-mail that is null",
         exchange_text(R"({"user":{"id":"u","name":"n","email":null},"plan":)" + std::string(kPlan) + "}"),
         "invalid type: null, expected a string at line 1 column 73"},
        {"an empty e-mail reads",
         exchange_text(R"({"user":{"id":"u","name":"n","email":""},"plan":)" + std::string(kPlan) + "}"),
         "ok"},
        {"a profile array with only the user", R"(["dt_1",[["u","n","e"]]])",
         "invalid length 1, expected struct AccountProfile with 2 elements at line 1 column 23"},
        {"a key in another case is no field", R"({"devicetoken":"dt_1","profile":)" + profile + "}",
         "missing field `deviceToken` at line 1 column 145"},
        {"neither object nor array", R"("dt_1")",
         "invalid type: string \"dt_1\", expected struct ExchangeResponse at line 1 column 6"},
        {"a second value after it", exchange_text(profile) + " {}",
         "trailing characters at line 1 column 147"},
        {"white space after it", exchange_text(profile) + " \r\n\t", "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read<ExchangeResponse>(c.text), c.expected) << c.name;
}

TEST(AccountRecords, RefusalAndProfileAnswers) {
    // If reading failed, value_or would give an empty message, and the comparison would fail
    // without touching a missing value.
    EXPECT_EQ(json::from_text<Refusal>(R"({"message":"That code was used."})").value_or(Refusal{}).message,
              "That code was used.");
    // A repeated field is an error, not a case of the last one winning. Column 24 is the end of
    // the second key, before its value is read.
    EXPECT_EQ(read<Refusal>(R"({"message":"a","message":"b"})"),
              "duplicate field `message` at line 1 column 24");
    EXPECT_EQ(read<Refusal>("[]"),
              "invalid length 0, expected struct Refusal with 1 element at line 1 column 2");
    EXPECT_EQ(read<ProfileResponse>("{}"), "missing field `profile` at line 1 column 2");
    // The inner record's error carries the column in the whole text: 11 characters for {"profile":
    // and 2 for [] make 13.
    EXPECT_EQ(read<ProfileResponse>(R"({"profile":[]})"),
              "invalid length 0, expected struct AccountProfile with 2 elements at line 1 column 13");
}

TEST(AccountRecords, ProfileIsWrittenInDeclaredOrderWithEscapes) {
    // The values hold a quote, a backslash and a newline, one for each escape expected below. The
    // empty plan id must still be written as "" and not left out.
    const AccountProfile profile{{"u\"1", "Ada \\ Lovelace", "line\nbreak"}, {"", "Pro", "active"}};
    // Records keep their declared order, here name before email and user before plan, whereas
    // objects held as json::Value come out with sorted keys.
    EXPECT_EQ(
        json::to_text(profile),
        R"({"user":{"id":"u\"1","name":"Ada \\ Lovelace","email":"line\nbreak"},"plan":{"id":"","name":"Pro","status":"active"}})");
}

TEST(AccountRecords, StatesAndSignOut) {
    const AccountProfile profile{{"u", "n", "e"}, {"p", "n", "s"}};
    // The state's own fields stand beside the "state" tag and not in an object below it. SignedOut
    // has none, so the tag is all that is written.
    EXPECT_EQ(
        json::to_text(AccountState(SignedIn{profile})),
        R"({"state":"signedIn","profile":{"user":{"id":"u","name":"n","email":"e"},"plan":{"id":"p","name":"n","status":"s"}}})");
    EXPECT_EQ(json::to_text(AccountState(SignedOut{})), R"({"state":"signedOut"})");
    EXPECT_EQ(json::to_text(AccountState(Unverified{"Offline."})),
              R"({"state":"unverified","error":"Offline."})");
    EXPECT_EQ(json::to_text(SignOutResult{false}), R"({"remoteRevoked":false})");
}

}  // namespace
}  // namespace velmoran::account
