// The velmoran-cli program itself, run as a child on fresh data folders: a cloud chat through a custom
// connection at a scripted peer, and a local chat through the fake llama-server it starts. Each batch
// is one process, so start-up, the stored connection and the server table are the real ones.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/utf8.h"
#include "cli.h"
#include "commands/table.h"
#include "json/reader.h"
#include "json/writer.h"
#include "lib/setup.h"
#include "runtime/builds.h"
#include "store/store.h"
#include "support/peer.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velmoran::cli {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

// A fresh home and XDG folders, so the tool starts as on a machine where it never ran.
struct Folders {
    TempDir root;
    // VELMORAN_FLAVOUR as the tool gets it; never the one the tests themselves run with.
    std::optional<std::string> flavour;
    fs::path data_home() const { return root.path() / "data"; }
    // Where the tool keeps its data: the XDG data folder under the app's identifier.
    fs::path data_dir() const { return data_home() / std::string(lib::kBuiltinAppIdentifier); }

    std::vector<std::string> environment() const {
        const std::map<std::string, fs::path> own{
            {"HOME", root.path() / "home"},
            {"XDG_DATA_HOME", data_home()},
            {"XDG_CONFIG_HOME", root.path() / "config"},
            {"XDG_CACHE_HOME", root.path() / "cache"},
            {"XDG_STATE_HOME", root.path() / "state"},
            {"XDG_RUNTIME_DIR", root.path() / "runtime"},
        };
        // No session bus and no display either: the chats need no key, and a developer's own keyring
        // must never be asked.
        const std::set<std::string> dropped{"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
                                            "VELMORAN_FLAVOUR"};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            const std::string name(entry.substr(0, entry.find('=')));
            if (!own.contains(name) && !dropped.contains(name)) env.emplace_back(entry);
        }
        for (const auto& [name, path] : own) {
            fs::create_directories(path);
            env.push_back(name + "=" + path.string());
        }
        if (flavour) env.push_back("VELMORAN_FLAVOUR=" + *flavour);
        fs::permissions(root.path() / "runtime", fs::perms::owner_all);
        return env;
    }
};

// `velmoran-cli` as a child with its standard input and output on pipes, so a test can read a reply
// before it writes the next line; by default its `batch` command.
class Tool {
public:
    explicit Tool(const Folders& folders, std::vector<std::string> args = {"batch"}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot make pipes");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> env = folders.environment();
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = VELMORAN_CLI;
        std::vector<char*> argv{program.data()};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned =
            ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + program);
        }
    }
    ~Tool() {
        close_input();
        if (output_ >= 0) ::close(output_);
        if (pid_ > 0) finish();
    }
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    void send(const std::string& line) {
        const std::string text = line + "\n";
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = ::write(input_, text.data() + at, text.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("the tool stopped reading");
            at += static_cast<std::size_t>(n);
        }
    }
    void close_input() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    // The next line it printed, without its line feed; nothing once it closed its output.
    std::optional<std::string> line() {
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            char chunk[4096];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Reads lines up to the reply (or error) of line `number`, keeping every line on the way.
    std::string reply_of(std::size_t number) {
        const std::string prefix = fmt::format(R"({{"line":{},)", number);
        while (auto text = line()) {
            printed.push_back(*text);
            if (text->starts_with(prefix)) return *text;
        }
        return {};
    }
    // The exit status once its input is closed and it ended.
    int finish() {
        close_input();
        while (auto text = line())
            printed.push_back(*text);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::vector<std::string> printed;

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
};

json::Value parsed(const std::string& text) {
    auto value = json::parse(text);
    if (!value) throw std::runtime_error("not JSON: " + text);
    return std::move(*value);
}

// The channel's messages in order, each of which must be a JSON string of whole, non-empty text,
// joined.
struct Streamed {
    std::string text;
    std::size_t messages = 0;
};
Streamed channel_text(const std::vector<std::string>& printed, std::uint64_t channel) {
    Streamed out;
    for (const auto& line : printed) {
        if (!line.starts_with(R"({"channel":)")) continue;
        const json::Value v = parsed(line);
        if (v.get("channel")->as_u64() != channel) continue;
        const json::Value* message = v.get("message");
        EXPECT_TRUE(message->is_string()) << line;
        if (!message->is_string()) continue;
        EXPECT_TRUE(!message->as_string().empty() && utf8::is_valid(message->as_string())) << line;
        out.text += message->as_string();
        ++out.messages;
    }
    return out;
}

std::string json_string(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

std::string peer_chunk(std::string_view data) {
    // One send of raw bytes for the peer. Its script is JSON text, which cannot hold half a character,
    // so the bytes go as base64.
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
        b64 += kAlphabet[(v >> 18) & 63];
        b64 += kAlphabet[(v >> 12) & 63];
        b64 += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
        b64 += i + 2 < data.size() ? kAlphabet[v & 63] : '=';
    }
    return fmt::format(R"({{"data_b64":"{}"}})", b64);
}

TEST(CliToolCloudChat, SavesACustomConnectionThenStreamsItsAnswerWithCharactersWhole) {
    // "€" is cut after its first byte, so the two halves arrive in two sends.
    const std::string answer =
        "data: {\"choices\":[{\"delta\":{\"content\":\"5 \xE2\x82\xAC\"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\" each\"}}]}\n\ndata: [DONE]\n\n";
    const std::size_t cut = answer.find("\xE2\x82\xAC") + 1;
    const std::string script = fmt::format(
        R"({{"routes":[)"
        R"({{"method":"GET","path":"/v1/models","answers":[{{"headers":[["Content-Type","application/json"]],)"
        R"("body":"{{\"object\":\"list\",\"data\":[{{\"id\":\"m1\",\"object\":\"model\"}}]}}"}}]}},)"
        R"({{"method":"POST","path":"/v1/chat/completions","answers":[{{"headers":[["Content-Type",)"
        R"("text/event-stream"]],"chunked":true,"chunks":[{},{}]}}]}}]}})",
        peer_chunk(answer.substr(0, cut)), peer_chunk(answer.substr(cut)));
    auto peer = testing::Peer::start(script);
    Folders folders;
    Tool tool(folders);

    tool.send(fmt::format(
        R"(cloud_connection_save {{"connection":{{"kind":"custom","name":"Mine","settings":{{"baseUrl":{}}}}},"secret":null}})",
        json_string(peer->url("/v1"))));
    const json::Value saved = parsed(tool.reply_of(1));
    const json::Value* reply = saved.get("reply");
    ASSERT_NE(reply, nullptr) << tool.printed.back();
    const json::Value& connection = *reply->get("connection");
    const std::string id = connection.get("id")->as_string();
    EXPECT_TRUE(id.starts_with("custom-")) << id;
    EXPECT_EQ(connection.get("kind")->as_string(), "custom");
    EXPECT_EQ(connection.get("settings")->get("baseUrl")->as_string(), peer->url("/v1"));
    EXPECT_FALSE(connection.get("hasKey")->as_bool());
    EXPECT_EQ(json::to_text(*reply->get("models")), R"([{"id":"m1","name":"m1"}])");

    tool.send(fmt::format(
        R"(cloud_chat {{"requestId":"c1","connectionId":"{}","model":"m1",)"
        R"("body":{{"model":"m1","stream":true,"messages":[{{"role":"user","content":"price?"}}]}},)"
        R"("onChunk":"__CHANNEL__:9"}})",
        id));
    EXPECT_EQ(tool.reply_of(2), R"({"line":2,"reply":null})");
    EXPECT_EQ(tool.finish(), 0);

    const Streamed streamed = channel_text(tool.printed, 9);
    EXPECT_EQ(streamed.text, answer);
    EXPECT_GE(streamed.messages, 1u);
    const auto requests = peer->requests();
    ASSERT_FALSE(requests.empty());
    const auto& chat = requests.back();
    EXPECT_EQ(chat.method, "POST");
    EXPECT_EQ(chat.target, "/v1/chat/completions");
    EXPECT_EQ(chat.body, R"({"messages":[{"content":"price?","role":"user"}],"model":"m1","stream":true})");
    EXPECT_EQ(chat.header("authorization"), std::nullopt);

    // The same chat through `invoke --channels`: the channel lines, then the reply.
    Tool once(folders, {"invoke", "cloud_chat",
                        fmt::format(R"({{"requestId":"c2","connectionId":"{}","model":"m1","body":{{}},)"
                                    R"("onChunk":"__CHANNEL__:3"}})",
                                    id),
                        "--channels"});
    EXPECT_EQ(once.finish(), 0);
    ASSERT_FALSE(once.printed.empty());
    EXPECT_EQ(once.printed.back(), "null");
    EXPECT_EQ(channel_text(once.printed, 3).text, answer);
    EXPECT_EQ(peer->requests().back().body, "{}");
}

TEST(CliToolLocalChat, StartsTheServerStreamsFromItAndStopsIt) {
    Folders folders;
    // The fake engine as an installed, checked build, and a model whose head is the fake's script.
    const fs::path build = runtime::engine_build_dir(folders.data_dir() / "runtime", "cpu");
    fs::create_directories(build / "bin");
    fs::copy_file(VELMORAN_FAKE_ENGINE, build / "bin" / "llama-server");
    fs::copy_file(VELMORAN_FAKE_ENGINE_LIB, build / "bin" / fs::path(VELMORAN_FAKE_ENGINE_LIB).filename());
    write_file(build / "ready-signed", "");
    const fs::path record = folders.root.path() / "record.txt";
    write_file(folders.data_dir() / "models" / "m" / "m.gguf",
               fmt::format("record={}\npiece=data: d\\xc3\npiece=\\xa9j\\xc3\\xa0\npiece= vu\nend\n",
                           record.string()));

    Tool tool(folders);
    tool.send(
        R"(server_start {"request":{"role":"chat-a","modelId":"m","backend":"cpu","contextSize":4096},"file":"m.gguf"})");
    const std::string started = tool.reply_of(1);
    const json::Value start_line = parsed(started);
    const json::Value* server = start_line.get("reply");
    ASSERT_NE(server, nullptr) << started;
    ASSERT_NE(server->get("port"), nullptr) << started;
    EXPECT_NE(server->get("port")->as_u64(), 0u) << started;

    tool.send(
        R"(local_chat {"requestId":"l1","role":"chat-a","body":{"stream":true,"model":"m"},"onChunk":"__CHANNEL__:4"})");
    EXPECT_EQ(tool.reply_of(2), R"({"line":2,"reply":null})");
    tool.send(R"(server_stop {"role":"chat-a"})");
    EXPECT_EQ(tool.reply_of(3), R"({"line":3,"reply":null})");
    EXPECT_EQ(tool.finish(), 0);

    const Streamed streamed = channel_text(tool.printed, 4);
    EXPECT_EQ(streamed.text, "data: d\xc3\xa9j\xc3\xa0 vu");
    // The fake sends its three pieces back to back; pieces that arrive in one read go on together.
    EXPECT_GE(streamed.messages, 1u);
    EXPECT_LE(streamed.messages, 3u);
    // The fake saw the chat's body as sent.
    std::ifstream in(record);
    std::string line, chat;
    while (std::getline(in, line))
        if (line.starts_with("request\tPOST /v1/chat/completions\t"))
            chat = line.substr(line.rfind('\t') + 1);
    EXPECT_EQ(chat, R"({"model":"m","stream":true})");
}

}  // namespace
}  // namespace velmoran::cli

namespace velmoran::cli {
namespace {

// --help writes to standard output the list built from the command table: every registered command,
// once, and nothing else in its place.
TEST(CliToolHelp, ListsExactlyTheRegisteredCommandsOnStandardOutput) {
    Folders folders;
    Tool tool(folders, {"--help"});
    EXPECT_EQ(tool.finish(), 0);
    std::string printed;
    for (const auto& l : tool.printed)
        printed += l + "\n";
    EXPECT_EQ(printed, help(lib::command_table()));

    std::set<std::string> listed;
    bool in_list = false;
    for (const auto& l : tool.printed) {
        if (l.starts_with("Commands (")) in_list = true;
        else if (in_list && l.starts_with("  ")) listed.insert(l.substr(2, l.find(' ', 2) - 2));
    }
    std::set<std::string> registered;
    for (const auto& e : lib::command_table())
        registered.emplace(e.name);
    EXPECT_EQ(listed, registered);
    EXPECT_FALSE(registered.empty());
    // A data folder is not opened just to print help.
    EXPECT_FALSE(fs::exists(folders.data_dir()));
}

// Each flavour opens the data folder the app of that flavour uses, by the flag or by VELMORAN_FLAVOUR
// as the app reads it; an unknown flavour is refused before any folder is touched.
TEST(CliToolFlavour, OpensTheDataFolderOfTheChosenFlavour) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> env;
        std::string_view folder;
    };
    const std::vector<Case> cases{
        {{"--flavour", "dev"}, std::nullopt, lib::kDevAppIdentifier},
        {{"--flavour=test"}, std::nullopt, lib::kTestAppIdentifier},
        {{"--flavour", "release"}, "dev", lib::kBuiltinAppIdentifier},
        {{}, "dev", lib::kDevAppIdentifier},
        {{}, "something", lib::kBuiltinAppIdentifier},
        {{}, std::nullopt, lib::kBuiltinAppIdentifier},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} / {}", fmt::join(c.args, " "), c.env.value_or("-")));
        Folders folders;
        folders.flavour = c.env;
        std::vector<std::string> args = c.args;
        args.emplace_back("batch");
        Tool tool(folders, args);
        tool.send(R"(memory_add {"text":"Likes tea","origin":"user"})");
        EXPECT_NE(tool.reply_of(1).find(R"("reply":)"), std::string::npos);
        EXPECT_EQ(tool.finish(), 0);
        EXPECT_TRUE(fs::exists(folders.data_home() / std::string(c.folder) / std::string(store::kFileName)));
        for (auto other : {lib::kDevAppIdentifier, lib::kTestAppIdentifier, lib::kBuiltinAppIdentifier})
            if (other != c.folder) EXPECT_FALSE(fs::exists(folders.data_home() / std::string(other)));
    }
    Folders folders;
    Tool refused(folders, {"--flavour", "nightly", "batch"});
    EXPECT_EQ(refused.finish(), kExitUsage);
    EXPECT_FALSE(fs::exists(folders.data_home() / std::string(lib::kBuiltinAppIdentifier)));
}

}  // namespace
}  // namespace velmoran::cli
