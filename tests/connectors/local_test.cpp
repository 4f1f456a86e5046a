// Local programs as connectors: the launch rules, the probe that starts the program once, the add that
// takes it over, the probe slot's program ending with its tree, the docker launch of an Enterprise host,
// and the exit ending every local program; server-everything as a local and as an HTTP connector.
#include <gtest/gtest.h>
#include <dirent.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "connectors/local.h"
#include "connectors/servers.h"
#include "lib/shutdown.h"
#include "support/mcp_everything.h"

namespace velmoran::connectors_test {
namespace {

using framework::Payload;

// The separator rests on the length of the text so far: it is 1 while just the bracket is there,
// so the first item gets no comma. {"a","b"} gives ["a","b"], and an empty list gives [].
std::string array_of(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const auto& item : items)
        out += std::string(out.size() > 1 ? "," : "") + json_text(item);
    return out + "]";
}

// A file that can't be opened gives an empty string, not an error. processes_with leans on this
// when a process ends between the listing and the read.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every process whose command line holds `text`.
std::vector<pid_t> processes_with(std::string_view text) {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // /proc also holds entries such as "self" and "meminfo". Skipping names with anything but
        // digits leaves the processes, and keeps std::stoi below from throwing.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The arguments in cmdline are split by NUL bytes, so `text` has to lie within a single
        // argument to match. An ended process that nobody has waited for yet has an empty cmdline
        // and isn't counted.
        if (slurp(entry.path() / "cmdline").find(text) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

// Fixture for connectors that are started as programs. GoogleTest builds a new object for each
// test, so the app, its probe slot and the folder start afresh. probe() and add() put the same
// text from launch() into their requests, which is what lets an add match the probe made before
// it.
class Local : public ::testing::Test {
protected:
    void SetUp() override {
        clear_proxies();
        use_fakes(t_, "http://127.0.0.1:9/mcp/");
    }
    // The peer's launch: its log and grandchild file in the test's folder under `tag`.
    std::vector<std::string> peer_args(const std::string& tag, std::vector<std::string> more = {}) const {
        // The positions matter: TheAddTakesOverTheProbedProgram swaps items 2 and 3, the two
        // flags, to get the same arguments in another order.
        std::vector<std::string> args{kMcpPeer, (dir_.path() / (tag + ".log")).string(), "--stdio", "--grandchild",
                                      (dir_.path() / (tag + ".grandchild")).string()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // Gives the inside of a JSON object without its braces, so that callers can put a name in
    // front and a replace id behind. `env` goes in as it stands and must already be JSON. The
    // blanks around the command are there to be trimmed: the answers are expected to name
    // "/usr/bin/python3" without them.
    std::string launch(const std::vector<std::string>& args, std::string_view env = "{}") const {
        return R"("command":" /usr/bin/python3 ","args":)" + array_of(args) + R"(,"env":)" + std::string(env);
    }
    // `more` follows the env object directly, so it has to bring its own leading comma, as in
    // ,"replace":"c-1".
    std::string probe(const std::vector<std::string>& args, std::string_view env = "{}", std::string_view more = "") {
        return t_.invoke("connector_probe_local", "{" + launch(args, env) + std::string(more) + "}");
    }
    std::string add(std::string_view name, const std::vector<std::string>& args, std::string_view env = "{}",
                    std::string_view more = "") {
        return t_.invoke("connector_add_local",
                         R"({"name":")" + std::string(name) + "\"," + launch(args, env) + std::string(more) + "}");
    }
    // The program writes this file some time after it is started, so the pid is polled for. If it
    // doesn't turn up in time the result isn't positive, and a test that goes on to use it should
    // assert that it is above 0 first.
    pid_t grandchild(const std::string& tag) const {
        pid_t pid = 0;
        eventually([&] { return (pid = pid_in(dir_.path() / (tag + ".grandchild"))) > 0; });
        return pid;
    }
    // Text that doesn't parse or has no id gives "", so a refused request shows up as a failed
    // comparison and not as a crash on a missing value.
    std::string id_of(const std::string& record) const {
        auto value = json::parse(record);
        return value && value->get("id") ? value->get("id")->as_string() : "";
    }

    TestApp t_;
    testing::TempDir dir_;
};

// Runs the launch check by itself, with no program started, and compares the exact text of each
// refusal.
TEST_F(Local, TheLaunchRules) {
    const std::string service = t_.app().paths().app_id;
    const std::string program_text = "Give the program to start, like npx, uvx, docker or a full path.";
    const std::string args_text = "Too many or too long arguments.";
    const std::string env_text = "Environment names are letters, numbers and _ (like API_KEY).";
    struct Case {
        std::string command;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string want;
    };
    // Each limit is tried on both sides: 500 and 501 characters for the command, 64 and 65
    // arguments, 4000 and 4001 characters in one argument. The second row is 503 characters long
    // with its blanks and still passes, so the trim comes before the length check. A command of
    // blanks alone is trimmed to nothing and gets the same text as one with a shell sign in it.
    const std::vector<Case> cases = {
        {std::string(500, 'a'), {}, {}, "ok"},
        {"  " + std::string(500, 'a') + "\t", {}, {}, "ok"},
        {std::string(501, 'a'), {}, {}, program_text},
        {"   ", {}, {}, program_text},
        {"npx | sh", {}, {}, program_text},
        {"npx&", {}, {}, program_text},
        {"npx", std::vector<std::string>(64, "x"), {}, "ok"},
        {"npx", std::vector<std::string>(65, "x"), {}, args_text},
        {"npx", {std::string(4000, 'x')}, {}, "ok"},
        {"npx", {std::string(4001, 'x')}, {}, args_text},
        {"npx", {}, {{"API_KEY_2", ""}}, "ok"},
        {"npx", {}, {{"API-KEY", "v"}}, env_text},
        {"npx", {}, {{"API KEY", "v"}}, env_text},
        {"npx", {}, {{"", "v"}}, env_text},
    };
    for (const Case& c : cases) {
        auto checked = local_connectors::check_this_computer(service, c.command, c.args, c.env, std::nullopt);
        EXPECT_EQ(checked ? "ok" : checked.error().message, c.want) << c.command.size() << " " << c.args.size();
        // An accepted command has to come back trimmed. For the second row that means the 500
        // letters without the two spaces and the tab.
        if (checked) EXPECT_EQ(checked->command.find_first_of(" \t"), std::string::npos);
    }
}

// An env value sent empty stands for "keep what is stored", but only where a replace id says whose
// stored values are meant.
TEST_F(Local, AReplacementKeepsSavedValues) {
    const std::string service = t_.app().paths().app_id;
    save_secret(t_, "c-1", "this-computer", R"({"access":"","env":{"API_KEY":"kept","OTHER":"old"}})");
    auto checked = local_connectors::check_this_computer(
        service, "npx", {}, {{"API_KEY", ""}, {"OTHER", "new"}, {"FRESH", ""}}, std::string("c-1"));
    ASSERT_TRUE(checked) << checked.error().message;
    // One name for each way a value is settled: API_KEY is empty in the request and takes the
    // stored "kept", OTHER has a new value that wins over "old", and FRESH is empty with nothing
    // stored, so it stays empty.
    EXPECT_EQ(checked->env, (std::map<std::string, std::string>{{"API_KEY", "kept"}, {"FRESH", ""}, {"OTHER", "new"}}));
    // Without a replace id nothing is read.
    auto plain = local_connectors::check_this_computer(service, "npx", {}, {{"API_KEY", ""}}, std::nullopt);
    // The stored "kept" is still there for c-1, yet the value stays empty because this request
    // didn't name that id.
    EXPECT_EQ(plain->env.at("API_KEY"), "");
}

// Follows one program from its probe through the add, a tool list and a call to its replacement.
// The proof that it is the same process throughout is the peer's log, which holds one initialize,
// and the grandchild, which is still alive after the call.
TEST_F(Local, TheAddTakesOverTheProbedProgram) {
    const auto args = peer_args("one");
    const std::string secret = "s3cret-value-in-env";
    // ZED is put before API_KEY on purpose: the record and the stored tokens below list API_KEY
    // first, so the names come back sorted and not in the order sent.
    const std::string env = R"({"ZED":"z",)" + json_text("API_KEY") + ":" + json_text(secret) + "}";
    const std::string probed = probe(args, env);
    // rfind with position 0 is a "starts with" test. For a local program the url field of the
    // answer carries the trimmed command.
    EXPECT_EQ(probed.rfind(R"({"url":"/usr/bin/python3","needs":"ready","tools":[{"name":"echo")", 0), 0u) << probed;
    const pid_t helper = grandchild("one");
    ASSERT_GT(helper, 0);

    // Only exactly the probed launch is added.
    auto reordered = args;
    // The same arguments with two neighbours exchanged count as another launch, so the order is
    // compared as well as the contents.
    std::swap(reordered[2], reordered[3]);
    EXPECT_EQ(t_.invoke_error("connector_add_local", R"({"name":"Files",)" + launch(reordered, env) + "}"),
              "Check the server again first.");
    EXPECT_EQ(t_.invoke_error("connector_add_local", R"({"name":"Files",)" + launch(args, R"({"ZED":"z"})") + "}"),
              "Check the server again first.");
    // With the launch right, the blank name is what gets refused. None of these three refusals
    // uses up the probe, since the add below still finds it.
    EXPECT_EQ(t_.invoke_error("connector_add_local", R"({"name":"  ",)" + launch(args, env) + "}"),
              "Give the connector a name of up to 40 characters.");

    // The second in which the add runs can't be known beforehand, so connectedAt is checked to lie
    // between two readings of the app's clock.
    const auto before = connectors::now_secs(t_.app().clock());
    const std::string record = add(" Files ", args, env);
    const auto after = connectors::now_secs(t_.app().clock());
    const std::string id = id_of(record);
    auto parsed = json::parse(record);
    ASSERT_TRUE(parsed && parsed->get("connectedAt")) << record;
    const auto connected = parsed->get("connectedAt")->as_u64();
    EXPECT_TRUE(before <= connected && connected <= after) << record;
    // Comparing the whole text pins the key order too, and shows that the name was trimmed and
    // that the record lists the names from env without their values.
    EXPECT_EQ(record, R"({"id":")" + id + R"(","account":"this-computer","connectedAt":)" +
                          std::to_string(connected) +
                          R"(,"name":"Files","command":"/usr/bin/python3","args":)" + array_of(args) +
                          R"(,"envNames":["API_KEY","ZED"]})");
    // With refresh false the list comes from what the probe already learned: the log below has a
    // single tools/list.
    EXPECT_EQ(t_.invoke("connector_tools", R"({"id":")" + id + R"(","account":"this-computer","refresh":false})")
                  .rfind(R"([{"name":"echo")", 0),
              0u);
    const std::string called =
        t_.invoke("connector_call", R"({"requestId":"r","id":")" + id + R"(","account":"this-computer","name":"echo","arguments":{}})");
    EXPECT_EQ(called, R"({"text":"called echo {}","isError":false})");
    // One start for the probe, the add, the list and the call.
    EXPECT_EQ(logged(dir_.path() / "one.log"),
              (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "tools/call echo"}));
    EXPECT_TRUE(alive(helper));

    // The secret is in the credential store only.
    auto tokens = connectors::read_tokens(t_.app().paths().app_id, id, "this-computer");
    // The result has two layers: the outer one fails on a read error, the inner one is empty when
    // nothing is stored. Both must be checked before **tokens.
    ASSERT_TRUE(tokens && *tokens);
    EXPECT_EQ(connectors::to_json(**tokens), R"({"access":"","env":{"API_KEY":")" + secret + R"(","ZED":"z"}})");
    // Looks through each regular file under the app's root, apart from paths with "keyrings" in
    // them, so a secret that slipped into a settings file or a log there would be found.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(t_.root())) {
        if (!entry.is_regular_file() || entry.path().string().find("keyrings") != std::string::npos) continue;
        EXPECT_EQ(slurp(entry.path()).find(secret), std::string::npos) << entry.path();
    }
    // A replacement keeps the saved value it is sent empty, and is taken over the same way.
    const auto args_two = peer_args("two");
    const std::string replace = R"(,"replace":")" + id + "\"";
    // The probe has to carry the replace id as well, so that the empty API_KEY is filled from the
    // store before the program starts and the add then matches the same launch.
    const std::string probed_two = probe(args_two, R"({"API_KEY":""})", replace);
    ASSERT_EQ(probed_two.rfind("{\"url\"", 0), 0u) << probed_two;
    const std::string replaced = add("Files", args_two, R"({"API_KEY":""})", replace);
    // The connector keeps its id across a replacement.
    EXPECT_EQ(id_of(replaced), id) << replaced;
    auto kept = connectors::read_tokens(t_.app().paths().app_id, id, "this-computer");
    // The stored env is replaced and not merged: API_KEY keeps its value because the new launch
    // names it, while ZED is gone because it doesn't.
    EXPECT_EQ(connectors::to_json(**kept), R"({"access":"","env":{"API_KEY":")" + secret + R"("}})");
    // The replaced connector's program ends with its tree.
    EXPECT_TRUE(eventually([&] { return !alive(helper); }));
    // No probe fits this launch: its env is empty and the replace id is not the one that was
    // probed.
    EXPECT_EQ(t_.invoke_error("connector_add_local", R"({"name":"X",)" + launch(args_two, "{}") + R"(,"replace":"c-none"})"),
              "Check the server again first.");
}

// The slot holds one probed program at a time. A new probe or a cancel has to end the program in
// it together with the processes it started.
TEST_F(Local, TheProbeSlotsProgramEndsWithItsTree) {
    probe(peer_args("first"));
    const pid_t first = grandchild("first");
    ASSERT_GT(first, 0);
    // Without this check the wait below would also pass for a process that had already ended by
    // itself.
    ASSERT_TRUE(alive(first));
    // A second probe lets the first go.
    probe(peer_args("second"));
    const pid_t second = grandchild("second");
    // The grandchild goes first; the rest of its tree may take a moment longer.
    EXPECT_TRUE(eventually([&] { return !alive(first); }));
    // The log path is an argument of the peer and differs for each tag, so it finds the peer
    // itself, where the pid file leads only to the grandchild.
    EXPECT_TRUE(eventually([&] { return processes_with((dir_.path() / "first.log").string()).empty(); }));
    // Ending the first tree must not touch the second one, which now sits in the slot.
    EXPECT_TRUE(alive(second));
    EXPECT_EQ(t_.invoke("connector_cancel_local"), "null");
    EXPECT_TRUE(eventually([&] { return !alive(second); }));
    EXPECT_TRUE(eventually([&] { return processes_with((dir_.path() / "second.log").string()).empty(); }));
    // The same launch that was probed is refused once the cancel has emptied the slot.
    EXPECT_EQ(t_.invoke_error("connector_add_local", R"({"name":"X",)" + launch(peer_args("second")) + "}"),
              "Check the server again first.");
    // Cancelling with an empty slot is no error and gives the same answer.
    EXPECT_EQ(t_.invoke("connector_cancel_local"), "null");
    // A failed probe leaves the slot alone.
    EXPECT_EQ(t_.invoke_error("connector_probe_local", R"({"command":"a|b","args":[],"env":{}})"),
              "Give the program to start, like npx, uvx, docker or a full path.");
}

// An Enterprise host is served by a docker launch. A fake docker writes down its arguments,
// environment and open descriptors, and the test reads them from that file.
TEST_F(Local, DockerGetsTheTokenInItsEnvironmentOnly) {
    const std::filesystem::path record = dir_.path() / "docker.json";
    ::setenv("FAKE_DOCKER_RECORD", record.c_str(), 1);
    ::unsetenv("FAKE_DOCKER_TOOLS");
    seed(t_, R"([{"id":"github","account":"ent","connectedAt":1,"host":"ghe.test","byToken":true}])");
    // The same request is sent twice, so the stored token is the one thing that differs between
    // the refusal and the answer.
    const std::string ask = R"({"requestId":"d","id":"github","account":"ent","name":"get_me","arguments":{}})";
    // No stored sign-in: nothing starts.
    EXPECT_EQ(t_.invoke_error("connector_call", ask), "GitHub needs to be connected again (Settings → Connectors).");
    // The fake writes this file when it runs, so its absence shows that the refusal came before
    // any launch.
    EXPECT_FALSE(std::filesystem::exists(record));

    const std::string token = "ghp-secret-token-value";
    save_secret(t_, "github", "ent", R"({"access":")" + token + "\"}");
    EXPECT_EQ(t_.invoke("connector_call", ask), R"({"text":"called get_me {}","isError":false})");
    auto seen = json::parse(slurp(record));
    ASSERT_TRUE(seen);
    std::vector<std::string> argv;
    for (const auto& a : seen->get("argv")->as_array())
        argv.push_back(a.as_string());
    // With -e and a bare name, docker takes the value from its own environment. The token
    // therefore stays out of the arguments, which other processes can read through /proc.
    EXPECT_EQ(argv, (std::vector<std::string>{"run", "-i", "--rm", "-e", "GITHUB_PERSONAL_ACCESS_TOKEN", "-e",
                                              "GITHUB_HOST", "-e", "GITHUB_TOOLSETS", std::string(kImage)}));
    const json::Value* env = seen->get("env");
    EXPECT_EQ(env->get("GITHUB_PERSONAL_ACCESS_TOKEN")->as_string(), token);
    // The record holds the bare host "ghe.test"; the scheme is put in front for the launch.
    EXPECT_EQ(env->get("GITHUB_HOST")->as_string(), "https://ghe.test");
    EXPECT_EQ(env->get("GITHUB_TOOLSETS")->as_string(), connectors::builtin_github().toolsets);
    std::vector<std::uint64_t> fds;
    for (const auto& fd : seen->get("fds")->as_array())
        fds.push_back(fd.as_u64());
    // Just stdin, stdout and stderr are open in the child, so no other descriptor of the app was
    // passed on.
    EXPECT_EQ(fds, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_TRUE(processes_with(token).empty());
    // The counterpart to the line above: the same scan does find a process by the record's path,
    // so finding none by the token means something.
    EXPECT_FALSE(processes_with(record.string()).empty());
}

// Three saved connectors are started by calls, and the app's stop steps then have to end them all,
// including one that still owes an answer.
TEST_F(Local, TheExitEndsEveryLocalProgramAndItsTree) {
    std::string list = "[";
    std::vector<std::string> tags{"a", "b", "c"};
    for (std::size_t i = 0; i < tags.size(); ++i) {
        // Only "a" gets --hold, which keeps its call open; "b" and "c" answer and stay idle.
        auto args = peer_args(tags[i], i == 0 ? std::vector<std::string>{"--hold"} : std::vector<std::string>{});
        // The index is the last digit of the id, so i = 0 gives c-000000000 with no comma before
        // it, and i = 1 gives c-000000001 after one.
        list += std::string(i ? "," : "") + R"({"id":"c-00000000)" + std::to_string(i) + R"(","account":"this-computer",)" +
                R"("connectedAt":1,"name":"L)" + tags[i] + R"(","command":"/usr/bin/python3","args":)" + array_of(args) + "}";
    }
    seed(t_, list + "]");
    // The first one is in the middle of a call; the others have answered theirs.
    auto held = t_.start("connector_call", Payload::json_text(
                                               R"({"requestId":"h","id":"c-000000000","account":"this-computer","name":"echo","arguments":{}})"));
    for (std::size_t i = 1; i < tags.size(); ++i)
        EXPECT_EQ(t_.invoke("connector_call", R"({"requestId":"x","id":"c-00000000)" + std::to_string(i) +
                                                  R"(","account":"this-computer","name":"echo","arguments":{}})"),
                  R"({"text":"called echo {}","isError":false})");
    // The held call runs in the background. Waiting for it in the log makes sure that the stop
    // meets a program in the middle of a call and not one still starting.
    ASSERT_TRUE(eventually([&] { return count_of(logged(dir_.path() / "a.log"), "tools/call echo") == 1; }));
    std::vector<pid_t> helpers;
    for (const auto& tag : tags)
        helpers.push_back(grandchild(tag));

    auto steps = lib::stop_steps(t_.app());
    EXPECT_TRUE(lib::run_stop_steps(steps).empty());
    for (std::size_t i = 0; i < tags.size(); ++i) {
        // There is no eventually() here, unlike in the probe test: the processes must be gone by
        // the time run_stop_steps returns, because nothing would wait for them at a real exit.
        EXPECT_FALSE(alive(helpers[i])) << tags[i];
        EXPECT_TRUE(processes_with((dir_.path() / (tags[i] + ".log")).string()).empty()) << tags[i];
    }
    // Losing its program must let the waiting call finish and not hang. Whether it ends in an
    // answer or an error is left open.
    EXPECT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// The same fixture, run against the reference MCP server instead of the python peer.
class Everything : public Local {
protected:
    void SetUp() override {
        Local::SetUp();
        if (auto found = testing::find_everything()) {
            everything_ = std::move(*found);
            return;
        }
        // A missing server fails the run where CI is "true" and is skipped elsewhere. FAIL and
        // GTEST_SKIP both leave SetUp, and GoogleTest then doesn't run the test body, so the tests
        // can rely on everything_ being filled.
        const char* ci = std::getenv("CI");
        if (ci && std::string_view(ci) == "true") FAIL() << "the reference MCP server is not installed";
        GTEST_SKIP() << "the reference MCP server is not installed (scripts/install-test-peers)";
    }
    testing::Everything everything_;
};

TEST_F(Everything, AsALocalConnector) {
    // Written out here because launch() has the python command built in.
    const std::string launch_text = R"("command":")" + everything_.node + R"(","args":)" +
                                    array_of({everything_.script, "stdio"}) + R"(,"env":{})";
    const std::string probed = t_.invoke("connector_probe_local", "{" + launch_text + "}");
    ASSERT_NE(probed.find(R"("name":"echo")"), std::string::npos) << probed;
    // The client is fetched before the add, so that its pid can still be asked for afterwards,
    // whatever the slot holds by then.
    auto slot = connectors_of(t_).local_probe.with([](auto& p) { return p ? p->client : nullptr; });
    ASSERT_TRUE(slot);
    const std::uint32_t pid = slot->pid();
    // A pid of 0 on both sides would let the comparison at the end pass without any process.
    ASSERT_NE(pid, 0u);
    const std::string record = t_.invoke("connector_add_local", R"({"name":"Everything",)" + launch_text + "}");
    const std::string id = id_of(record);
    ASSERT_FALSE(id.empty()) << record;
    EXPECT_NE(t_.invoke("connector_tools", R"({"id":")" + id + R"(","account":"this-computer","refresh":false})")
                  .find(R"("name":"echo")"),
              std::string::npos);
    EXPECT_EQ(t_.invoke("connector_call", R"({"requestId":"e","id":")" + id +
                                              R"(","account":"this-computer","name":"echo","arguments":{"message":"hi"}})"),
              R"({"text":"Echo: hi","isError":false})");
    EXPECT_EQ(slot->pid(), pid);  // the probed process answered
}

TEST_F(Everything, AsAnHttpConnector) {
    // `http` has to stay in scope to the end of the test, as the requests below go to the server
    // it stands for.
    auto http = testing::EverythingHttp::start(everything_);
    ASSERT_TRUE(http);
    // A record with a url and no command is reached over HTTP. It is seeded directly, so no probe
    // or add takes part.
    seed(t_, R"([{"id":"c-e","account":"127.0.0.1","connectedAt":1,"name":"Every","url":")" + http->address() + "\"}]");
    EXPECT_NE(t_.invoke("connector_tools", R"({"id":"c-e","account":"127.0.0.1","refresh":false})").find(R"("name":"echo")"),
              std::string::npos);
    EXPECT_EQ(t_.invoke("connector_call",
                        R"({"requestId":"e","id":"c-e","account":"127.0.0.1","name":"echo","arguments":{"message":"hi"}})"),
              R"({"text":"Echo: hi","isError":false})");
}

}  // namespace
}  // namespace velmoran::connectors_test
