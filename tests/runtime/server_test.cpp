// Model servers and local chat through the commands, against the fake llama-server put straight into
// the test app's cpu build folder. Each fixture model is a sparse file whose head is the fake's script.
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/utf8.h"
#include "json/reader.h"
#include "runtime/builds.h"
#include "runtime/failure.h"
#include "runtime/runtime.h"
#include "runtime/server.h"
#include "runtime/support.h"
#include "support/test_app.h"

namespace velmoran::runtime {
namespace {

namespace fs = std::filesystem;
using velmoran::testing::TestApp;

// Runs the server and chat commands end to end against a fake llama-server that takes its
// behaviour from the head of the model file it is given. make_app builds an app with short waits
// and ready cpu and vulkan builds, `model` writes a script, and a command then starts the fake,
// which writes its arguments, pid and requests to a record file. All servers of a fixture share
// that record and the readers see just the latest start, so a pid has to be read before the next
// server starts. A few tests call memory_flags, set_request_model, stop_all and stop_model
// directly.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// `engine` is the cpu build's program whatever backend a test asks for; the vulkan copy is reached
// through engine_build_dir. `record` is the one file that every fake started from this fixture's
// models writes to.
struct Fixture {
    std::unique_ptr<TestApp> app;
    fs::path data;
    fs::path engine;
    fs::path record;
};

// Both parameters are fixed once the app is built, so a test that varies them needs a new fixture
// per case. The 64 GiB default keeps the low-memory flags off the command line for small models,
// and the 20 s limit gives a loaded machine time to get the fake ready.
Fixture make_app(std::uint64_t total_memory = 64 * kGiB,
                 std::chrono::milliseconds ready = std::chrono::seconds(20)) {
    auto options = std::make_shared<Options>();
    options->server_waits.poll = std::chrono::milliseconds(20);
    options->server_waits.ready = ready;
    options->server_waits.stopped_look = std::chrono::milliseconds(50);
    options->total_memory = total_memory;
    TestApp::Options app_options;
    app_options.setup.runtime = std::move(options);
    Fixture f;
    // The options go in at construction, but the engine files can be copied only afterwards,
    // because the data folder they belong in is read from the finished app.
    f.app = std::make_unique<TestApp>(std::move(app_options));
    f.data = f.app->app().paths().data_dir;
    const fs::path build = engine_build_dir(f.data / "runtime", "cpu");
    fs::create_directories(build / "bin");
    f.engine = build / "bin" / "llama-server";
    fs::copy_file(VELMORAN_FAKE_ENGINE, f.engine);
    // The library sits beside the program so that the copy can run from here; the "library
    // removed" case deletes exactly this file.
    fs::copy_file(VELMORAN_FAKE_ENGINE_LIB, build / "bin" / fs::path(VELMORAN_FAKE_ENGINE_LIB).filename());
    // A build consists of bin/ and this empty file. The cuda-12 backend gets neither, which the
    // refusals test counts on for its "isn't installed yet" sentence.
    test::write_file(build / "ready-signed", "");
    for (const char* backend : {"vulkan"}) {
        const fs::path other = engine_build_dir(f.data / "runtime", backend);
        fs::create_directories(other / "bin");
        fs::copy_file(f.engine, other / "bin" / "llama-server");
        fs::copy_file(VELMORAN_FAKE_ENGINE_LIB,
                      other / "bin" / fs::path(VELMORAN_FAKE_ENGINE_LIB).filename());
        test::write_file(other / "ready-signed", "");
    }
    f.record = f.app->root() / "record.txt";
    return f;
}

// A model file: the script, "end", then a hole up to `size` bytes.
fs::path model(const Fixture& f, std::string_view id, std::string_view file, std::string script,
               std::uint64_t size = 0) {
    const fs::path path = f.data / "models" / std::string(id) / std::string(file);
    // Calling this again for the same file replaces its script, which gives the next start a
    // different behaviour. The record line is put in front of each script, so callers pass only
    // what the fake should do.
    test::write_file(path, fmt::format("record={}\n{}end\n", f.record.string(), script));
    // A size of 0 leaves the file as long as its script. Any other size must not be below that
    // length, since resize_file also shrinks and would cut the script. Growing writes no data,
    // which is what makes a 10 GiB model affordable in a test.
    if (size) fs::resize_file(path, size);
    return path;
}

// `extra` is pasted in unescaped right after contextSize, so it has to begin with a comma and hold
// complete members, such as ,"speculate":true. The file name is a neighbour of the request object
// and not a member of it.
std::string start_args(std::string_view role, std::string_view id, std::string_view extra = "",
                       std::string_view backend = "cpu", std::string_view file = "m.gguf",
                       int context = 4096) {
    return fmt::format(
        R"({{"request":{{"role":"{}","modelId":"{}","backend":"{}","contextSize":{}{}}},"file":"{}"}})", role,
        id, backend, context, extra, file);
}

// The fake's record of its latest start.
std::vector<std::vector<std::string>> record_lines(const Fixture& f) {
    return runtime::test::latest_record(f.record);
}

// Gives the first value of the first line called `name`, or an empty string when the fake hasn't
// written that line yet. The polling loops below rely on the empty answer to tell "not yet" from a
// value.
std::string value_of(const Fixture& f, std::string_view name) {
    for (const auto& line : record_lines(f))
        if (line[0] == name && line.size() > 1) return line[1];
    return {};
}

// The leading tag is dropped and the program's own name isn't among the fields, so element 0 is
// "-m" and element 1 the model's path.
std::vector<std::string> argv_of(const Fixture& f) {
    for (const auto& line : record_lines(f))
        if (line[0] == "argv") return {line.begin() + 1, line.end()};
    return {};
}

// Port 0 stands for a reply that isn't JSON or has no port, so a test can check for a successful
// start with one comparison and print the reply when it fails.
std::uint16_t port_of(const std::string& reply) {
    auto parsed = json::parse(reply);
    if (!parsed || !parsed->get("port")) return 0;
    return static_cast<std::uint16_t>(parsed->get("port")->as_u64());
}

// Signal 0 delivers nothing and only asks whether the pid exists. A process that has ended but
// hasn't been waited for still exists in this sense, so a child of ours counts as gone only once
// it has been reaped too.
bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0;
}

// Whether no live process runs `program`: for a start that never got far enough to write its pid.
bool no_process_runs(const fs::path& program) {
    // The exe links of /proc hold resolved paths, so the wanted path is resolved as well. The weak
    // form also accepts a path whose last parts don't exist.
    const fs::path wanted = fs::weakly_canonical(program);
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only the folders of /proc with purely numeric names are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end during the scan or belong to another user. With an error code such an
        // entry is skipped, where the throwing form would end the test.
        std::error_code ec;
        // A zombie's exe can't be read, and a zombie holds no memory.
        const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && exe == wanted) return false;
    }
    return true;
}

// std::stol throws on an empty string, so call this only after the fake has written its pid: after
// a start that returned a port, or after waiting for the line.
pid_t pid_of(const Fixture& f) {
    return static_cast<pid_t>(std::stol(value_of(f, "pid")));
}

// Compares the whole argument list, element by element, so adding or moving an option in the
// command line means changing the list here. Each case has its own app because the memory size is
// set when the app is built.
TEST(RuntimeServerStart, BuildsTheCommandLineFromTheRequest) {
    const std::vector<std::string> with_addon{"--mmproj",           "{addon}", "-b", "2048", "-ub", "2048",
                                              "--image-max-tokens", "560"};
    const std::vector<std::string> autocomplete{"-ub", "1024", "-b", "1024"};
    const std::vector<std::string> speculate{"--spec-type", "ngram-mod"};
    // Joins option groups in the order they must appear. With an add-on and autocomplete together,
    // both sets of batch sizes are expected: -b 2048 -ub 2048 first, then -ub 1024 -b 1024 later
    // in the line.
    auto joined = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    struct Case {
        std::string_view name;
        std::uint64_t memory;
        std::string role, extra, backend;
        int context;
        std::string context_arg;
        std::vector<std::string> options;  // between "-np" "1" and "--cache-reuse"; "{addon}": its path
    };
    const Case cases[] = {
        {"small context clamped", 64 * kGiB, "chat-a", "", "cpu", 100, "512", {}},
        {"big context clamped", 64 * kGiB, "chat-a", "", "cpu", 200000, "131072", {}},
        {"cpu on 16 GiB", 16 * kGiB, "chat-a", "", "cpu", 4096, "4096", {}},
        {"vulkan on 16 GiB", 16 * kGiB, "chat-a", "", "vulkan", 4096, "4096", {}},
        {"add-on", 64 * kGiB, "chat-a", R"(,"mmproj":"proj.gguf")", "cpu", 4096, "4096", with_addon},
        {"autocomplete", 64 * kGiB, "autocomplete", "", "cpu", 4096, "4096", autocomplete},
        {"add-on, autocomplete, speculate", 64 * kGiB, "autocomplete",
         R"(,"mmproj":"proj.gguf","speculate":true)", "cpu", 4096, "4096",
         joined({with_addon, autocomplete, speculate})},
    };
    std::set<std::string> keys;  // one fresh key per start
    for (const auto& c : cases) {
        Fixture f = make_app(c.memory);
        // One model size serves both memory settings: 10 GiB is too much for a 16 GiB machine,
        // which brings out the memory flags, and fits easily into 64 GiB, which doesn't.
        const fs::path file = model(f, "m", "m.gguf", "", 10 * kGiB);
        // The add-on is looked up in a folder of its own, named after the model id with ".vision"
        // added, although the request gives just the file name.
        const fs::path addon = model(f, "m.vision", "proj.gguf", "");
        const std::string args = start_args(c.role, "m", c.extra, c.backend, "m.gguf", c.context);
        const std::string reply = f.app->invoke("server_start", args);
        const std::uint16_t port = port_of(reply);
        ASSERT_NE(port, 0) << c.name << ": " << reply;
        // The port is chosen during the start, so it is taken from the reply. Finding the same
        // number in the arguments shows that the reply names the port the server was told to use.
        std::vector<std::string> expected{"-m",         file.string(),
                                          "--host",     "127.0.0.1",
                                          "--port",     std::to_string(port),
                                          "-c",         c.context_arg,
                                          "--alias",    "m",
                                          "--no-webui", "--no-slots",
                                          "-np",        "1"};
        // The add-on's path lies in the folder of this case's fixture and can't be written in the
        // table, so the marker is replaced here.
        for (const auto& option : c.options)
            expected.push_back(option == "{addon}" ? addon.string() : option);
        expected.insert(expected.end(), {"--cache-reuse", "256"});
        // Low memory adds its options at the very end. The cpu case on 16 GiB therefore ends in
        // --cache-reuse 256 --ctx-checkpoints 4 --cache-ram 0 --no-repack, and the vulkan case
        // ends the same way without --no-repack.
        if (c.memory == 16 * kGiB)
            expected.insert(expected.end(), {"--ctx-checkpoints", "4", "--cache-ram", "0"});
        if (c.memory == 16 * kGiB && c.backend == "cpu") expected.push_back("--no-repack");
        EXPECT_EQ(argv_of(f), expected) << c.name;

        const std::string key = value_of(f, "key");
        // 48 lowercase hex digits are 24 bytes. Inserting into the set fails when an earlier start
        // had the same key, so this also covers that keys aren't reused between starts.
        EXPECT_EQ(key.size(), 48u) << c.name;
        EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << c.name;
        EXPECT_TRUE(keys.insert(key).second) << c.name;
        // Other processes on the machine can read a command line, so the key has to reach the
        // server by another way than its arguments.
        for (const auto& arg : argv_of(f))
            EXPECT_EQ(arg.find(key), std::string::npos) << c.name;
        const fs::path engine_folder = engine_build_dir(f.data / "runtime", c.backend) / "bin";
        // The server runs in its own build's folder, and that folder comes first in the library
        // path. The colon in the second check requires at least a separator after it; what follows
        // is left open.
        EXPECT_EQ(value_of(f, "cwd"), engine_folder.string()) << c.name;
        EXPECT_TRUE(value_of(f, "ld").starts_with(engine_folder.string() + ":")) << c.name;
        // Every case with an add-on has --mmproj as its first option, so the first element is
        // enough to tell whether the reply must claim vision.
        const bool vision = !c.options.empty() && c.options.front() == "--mmproj";
        // onCpu is false here even when the cpu backend was asked for, so it doesn't just repeat
        // the request. The progress test, where the fake logs tensor overrides to CPU, expects
        // true.
        EXPECT_EQ(reply,
                  fmt::format(
                      R"({{"role":"{}","modelId":"m","port":{},"contextSize":{},"vision":{},"onCpu":false}})",
                      c.role, port, c.context_arg, vision ? "true" : "false"))
            << c.name;
    }
}

// The refused requests use the same role as the running server. If a start ended the old server
// before checking its request, the list taken beforehand would no longer match.
TEST(RuntimeServerStart, RefusalsLeaveTheRunningServerAlone) {
    Fixture f = make_app();
    model(f, "m", "m.gguf", "");
    const std::string first = f.app->invoke("server_start", start_args("chat-a", "m"));
    ASSERT_NE(port_of(first), 0) << first;
    // The list is kept as text and compared as a whole after the refusals, so a changed port or a
    // restarted server would show up as well as a missing one.
    const std::string listed = f.app->invoke("servers_list");
    struct Case {
        std::string_view name;
        std::string args;
        std::string_view sentence;
    };
    // Role names that must be turned away: nothing after "chat-", a leading dot, a capital letter,
    // and an underscore in place of the hyphen.
    const std::string bad_roles[] = {start_args("chat-", "m"), start_args("chat-.x", "m"),
                                     start_args("Autocomplete", "m"), start_args("chat_a", "m")};
    for (const auto& args : bad_roles)
        EXPECT_EQ(f.app->invoke_error("server_start", args), "invalid server request") << args;
    const Case cases[] = {
        {"backend in capitals", start_args("chat-a", "m", "", "CPU"), "invalid server request"},
        {"cuda 11", start_args("chat-a", "m", "", "cuda-11"), "invalid server request"},
        {"missing file", start_args("chat-a", "m", "", "cpu", "other.gguf"),
         "The model file wasn't found; download it first"},
        {"engine not installed", start_args("chat-a", "m", "", "cuda-12"),
         "The llama.cpp engine isn't installed yet"},
        {"missing add-on", start_args("chat-a", "m", R"(,"mmproj":"p.gguf")"),
         "The model's image add-on wasn't found; download it first"},
        {"mlx", start_args("chat-a", "m", R"(,"mlx":"text")"), "The MLX engine isn't installed yet"},
        {"no file argument", R"({"request":{"role":"chat-a","modelId":"m","backend":"cpu","contextSize":1}})",
         "invalid args `file` for command `server_start`: command server_start missing required key file"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.app->invoke_error("server_start", c.args), c.sentence) << c.name;
    EXPECT_EQ(f.app->invoke("servers_list"), listed);

    // An engine that is no program: the role's old server is gone by then.
    fs::remove(f.engine);  // the running copy keeps its file; a write would meet "text file busy"
    test::write_file(f.engine, std::string(64, '\x7f'));
    // Without the execute permission the start would fail with "Permission denied". With it the
    // kernel gets as far as the content, finds no program format it knows, and answers error 8,
    // the one in the expected sentence.
    fs::permissions(f.engine, fs::perms::owner_all);
    EXPECT_EQ(f.app->invoke_error("server_start", start_args("chat-a", "m")),
              "The model server could not be started: Exec format error (os error 8)");
    // Unlike the refusals above, this failure comes after the old server of the role was ended, so
    // nothing is left to list.
    EXPECT_EQ(f.app->invoke("servers_list"), "[]");
}

TEST(RuntimeServerStart, ReportsProgressAndKeepsTheLog) {
    Fixture f = make_app();
    // This first run exists for its log: the second start of the same role has to move it to the
    // .old.log name, which the last check reads.
    model(f, "m", "m.gguf", "stderr=first run\n", 1024);
    ASSERT_NE(port_of(f.app->invoke("server_start", start_args("chat-x", "m"))), 0);
    // Events of the first start are already captured. Counting them here lets the loop below begin
    // with those of the second.
    const std::size_t earlier = f.app->capture().events().size();
    // The fake answers "not ready" four times, which stretches the load over several polls, and
    // touches 8 MiB although the model has 4 MiB, so the reports have to be held at the total. Its
    // log line carries colour codes and a carriage return for the log checks.
    model(f, "m", "m.gguf",
          "health_503=4\ntouch_mib=8\nrelease=1\nflood=1\nstderr=\\e[32mgreen\\e[0m\\r\nlate=load_tensors: "
          "tensor overrides to CPU\n",
          4 * 1024 * 1024);
    const std::string reply = f.app->invoke("server_start", start_args("chat-x", "m"));
    const std::uint16_t port = port_of(reply);
    ASSERT_NE(port, 0) << reply;
    EXPECT_EQ(
        reply,
        fmt::format(
            R"({{"role":"chat-x","modelId":"m","port":{},"contextSize":4096,"vision":false,"onCpu":true}})",
            port));

    std::uint64_t last = 0;
    int progress_events = 0;
    const auto events = f.app->capture().events();
    for (std::size_t i = earlier; i < events.size(); ++i) {
        const auto& event = events[i];
        if (event.name != "server-progress") continue;
        ++progress_events;
        auto payload = json::parse(event.payload);
        ASSERT_TRUE(payload);
        const std::uint64_t loaded = payload->get("loadedBytes")->as_u64();
        // The lower bound carries over from one event to the next, so loadedBytes may stand still
        // but must not drop. The total has to be the file's size, with the hole counted.
        EXPECT_GE(loaded, last);
        EXPECT_LE(loaded, payload->get("totalBytes")->as_u64());
        EXPECT_EQ(payload->get("totalBytes")->as_u64(), 4u * 1024 * 1024);
        last = loaded;
    }
    // Four "not ready" answers mean at least four looks at the loading server, and each is
    // expected to send a report.
    EXPECT_GE(progress_events, 4);

    const std::string log = test::read_file(f.data / "logs" / "chat-x-server.log");
    // The script wrote the word between two colour codes and ended it with a carriage return; the
    // log must keep the plain word and its line end alone. The end of the log shows that a line
    // arriving after the flood is still stored.
    EXPECT_TRUE(log.starts_with("green\n")) << log.substr(0, 80);
    EXPECT_TRUE(log.ends_with("after flood\nload_tensors: tensor overrides to CPU\n"));
    EXPECT_NE(log.find("after flood\n"), std::string::npos);
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(test::read_file(f.data / "logs" / "chat-x-server.old.log"), "first run\n");
}

TEST(RuntimeServerStart, LoadProgressNeverDecreasesNorPassesTheTotal) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    struct Case {
        std::string_view name, script;
        std::uint64_t total;
        std::uint64_t least_peak;  // what the fake surely held at one poll
    };
    const Case cases[] = {
        // The fake alone holds more than this model: every report stops at the total.
        {"model smaller than the server", "health_503=4\ntouch_mib=8\n", kMiB, kMiB},
        // 32 MiB at the first poll, given back at the later ones: the report keeps the peak.
        {"memory given back", "health_503=6\ntouch_mib=32\ntouch_polls=1\nrelease=1\n", kGiB, 32 * kMiB},
    };
    for (const auto& c : cases) {
        Fixture f = make_app();
        model(f, "m", "m.gguf", std::string(c.script), c.total);
        ASSERT_NE(port_of(f.app->invoke("server_start", start_args("chat-a", "m"))), 0) << c.name;
        std::vector<std::uint64_t> loaded;
        for (const auto& event : f.app->capture().events()) {
            if (event.name != "server-progress") continue;
            auto payload = json::parse(event.payload);
            ASSERT_TRUE(payload) << c.name;
            EXPECT_EQ(payload->get("totalBytes")->as_u64(), c.total) << c.name;
            loaded.push_back(payload->get("loadedBytes")->as_u64());
        }
        // Both scripts answer "not ready" at least four times. Fewer reports would make the sorted
        // check below say little, so the test stops here.
        ASSERT_GE(loaded.size(), 4u) << c.name;
        EXPECT_TRUE(std::is_sorted(loaded.begin(), loaded.end()))
            << c.name << ": " << fmt::format("{}", fmt::join(loaded, " "));
        EXPECT_LE(*std::max_element(loaded.begin(), loaded.end()), c.total) << c.name;
        // Since the numbers are sorted, the last one is the peak. In the first case both bounds
        // are 1 MiB, so it must be exactly that; in the second it must still be at least 32 MiB
        // although the memory was given back after the first poll.
        EXPECT_GE(loaded.back(), c.least_peak) << c.name;
    }
}

// Each script ends the server in another way before it is ready. The error must carry the matching
// sentence and must not arrive before the process has been cleaned up.
TEST(RuntimeServerStart, EarlyEndsGiveTheirSentencesWithTheProcessGone) {
    struct Case {
        std::string_view name, script, sentence;
    };
    const Case cases[] = {
        {"failed line", "stderr=main: something failed here\nexit=1\n",
         "The model server exited (exit code 1). main: something failed here"},
        {"signal", "signal=11\n", "The model server exited (signal 11)."},
        {"out of memory", "stderr=ggml_cuda: out of memory\nexit=1\n",
         "There isn't enough memory for this model. Close other apps, or pick a smaller model or a smaller "
         "context size."},
        {"library removed", "", kMissingLibrarySentence},
        {"never ready", "health_503=1000000\n", "The model server did not become ready in time."},
    };
    for (const auto& c : cases) {
        // Only the case that has to run into the limit gets the short one. With 1 s for all, a
        // slow machine could turn an expected exit into "did not become ready in time".
        Fixture f = make_app(64 * kGiB, std::chrono::seconds(c.name == "never ready" ? 1 : 20));
        model(f, "m", "m.gguf", std::string(c.script));
        // The engine itself stays in place, so the start succeeds and the dynamic loader then
        // fails before the fake's own code runs.
        if (c.name == "library removed")
            fs::remove(f.engine.parent_path() / fs::path(VELMORAN_FAKE_ENGINE_LIB).filename());
        // The checks that follow look at the process once and don't wait, so it must already be
        // gone when the error is returned.
        EXPECT_EQ(f.app->invoke_error("server_start", start_args("chat-a", "m")), c.sentence) << c.name;
        // Without its library the fake never runs far enough to write its record.
        if (c.name != "library removed")
            EXPECT_TRUE(process_gone(pid_of(f))) << c.name;
        else
            EXPECT_TRUE(no_process_runs(f.engine)) << c.name;
        EXPECT_EQ(f.app->invoke("servers_list"), "[]") << c.name;
    }
}

TEST(RuntimeServerStart, ALaterStartOrAStopEndsALoadingOne) {
    Fixture f = make_app();
    // The number of "not ready" answers is so large that this load never finishes by itself. It
    // can end only by being replaced, by a stop or at the time limit.
    model(f, "m", "m.gguf", "health_503=1000000\n");
    auto first = f.app->start("server_start", framework::Payload::json_text(start_args("chat-a", "m")));
    // The first start has to have a running process before the second one comes, or there would be
    // no process whose end could be checked.
    while (value_of(f, "pid").empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The second start writes a new record, after which this pid could no longer be read.
    const pid_t first_pid = pid_of(f);
    // A second file in the same model folder leaves m.gguf with its endless script, which the load
    // for chat-b uses again further down.
    model(f, "m", "n.gguf", "");
    const std::string second = f.app->invoke("server_start", start_args("chat-a", "m", "", "cpu", "n.gguf"));
    ASSERT_NE(port_of(second), 0) << second;
    const pid_t second_pid = pid_of(f);
    // The replaced start isn't left hanging: its own caller gets an answer that says why it ended.
    EXPECT_EQ(velmoran::testing::describe(first.get()), "rejected: Another model was loaded instead.");
    EXPECT_TRUE(process_gone(first_pid));
    // An entry of the list has the same text as the reply of the start that made it, so the
    // expected list can be put together from replies.
    EXPECT_EQ(f.app->invoke("servers_list"), "[" + second + "]");

    auto loading = f.app->start("server_start", framework::Payload::json_text(start_args("chat-b", "m")));
    // The record names the newest process once it has started (later under the sanitizers). One read
    // per look: the start may write its next line between two.
    pid_t loading_pid = second_pid;
    // Until the new fake has written its pid, the record still names the second server. Waiting
    // for a pid that differs keeps the test from checking the wrong process.
    while (loading_pid == second_pid) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (const std::string pid = value_of(f, "pid"); !pid.empty())
            loading_pid = static_cast<pid_t>(std::stol(pid));
    }
    // The stop names only the role chat-b, so the ready server of chat-a has to be in the list
    // afterwards, unchanged.
    EXPECT_EQ(f.app->invoke("server_stop", R"({"role":"chat-b"})"), "null");
    EXPECT_EQ(velmoran::testing::describe(loading.get()),
              "rejected: The model was stopped before it was ready.");
    EXPECT_TRUE(process_gone(loading_pid));
    EXPECT_EQ(f.app->invoke("servers_list"), "[" + second + "]");

    // A server killed from outside drops out of the list.
    ASSERT_EQ(::kill(second_pid, SIGKILL), 0);
    // Nothing tells the app about this kill directly, so the list may still show the server for a
    // moment. It is asked again until it is empty or the limit has passed.
    const auto limit = std::chrono::steady_clock::now() + velmoran::testing::kWaitLimit;
    while (f.app->invoke("servers_list") != "[]" && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(f.app->invoke("servers_list"), "[]");
}

// ---- local chat ------------------------------------------------------------------------------

std::string chat_args(std::string_view id, std::string_view role, std::string_view body,
                      std::uint32_t channel) {
    // The body is inserted as raw JSON, and `channel` is the number under which the test later
    // asks the capture for the relayed messages.
    return fmt::format(R"({{"requestId":"{}","role":"{}","body":{},"onChunk":"__CHANNEL__:{}"}})", id, role,
                       body, channel);
}

// The same script covers loading and answering, so it must let the server become ready. The model
// always runs as chat-a, the role the chat calls name.
Fixture chat_app(std::string script) {
    Fixture f = make_app();
    model(f, "m", "m.gguf", std::move(script));
    const std::string started = f.app->invoke("server_start", start_args("chat-a", "m"));
    // A fatal assertion can't be used in a function that returns a value, so this one only records
    // the failure and the test goes on.
    EXPECT_NE(port_of(started), 0) << started;
    return f;
}

// The record can hold other requests too, so only those to the chat address count. Field 1 is the
// method with the path and field 3 the body.
std::vector<std::string> chat_requests(const Fixture& f) {
    std::vector<std::string> bodies;
    for (const auto& line : record_lines(f))
        if (line[0] == "request" && line[1] == "POST /v1/chat/completions") bodies.push_back(line[3]);
    return bodies;
}

bool recorded(const Fixture& f, std::string_view what) {
    for (const auto& line : record_lines(f))
        if (line[0] == what) return true;
    return false;
}

// The fake notes when the connection to it is closed. That can come after the chat command has
// already answered, so tests wait for this line rather than look once.
bool saw_close(const Fixture& f) {
    return recorded(f, "closed");
}

TEST(LocalChat, RelaysPiecesInOrderWithSplitCharactersWhole) {
    // The character é is the two bytes C3 A9; the first piece ends after C3 and the second begins
    // with A9. Passing on each piece by itself would send half a character.
    Fixture f = chat_app("piece=data: h\\xc3\npiece=\\xa9llo\npiece= world\npause_ms=5\n");
    EXPECT_EQ(f.app->invoke("local_chat", chat_args("r1", "chat-a", R"({"stream":true,"model":"x"})", 7)),
              "null");
    // Pieces the reader had not taken yet travel together, so a loaded machine may send fewer messages;
    // whatever the grouping, no message ends inside the split character and none replaces it.
    const auto messages = f.app->capture().messages(7);
    ASSERT_FALSE(messages.empty());
    // Three pieces are sent, and joining them can only make fewer messages.
    EXPECT_LE(messages.size(), 3u);
    std::string joined;
    for (const auto& m : messages) {
        ASSERT_GE(m.size(), 2u);
        EXPECT_EQ(m.front(), '"');
        EXPECT_EQ(m.back(), '"');
        EXPECT_EQ(m.find("\xef\xbf\xbd"), std::string::npos) << m;
        EXPECT_EQ(m.find("\\u"), std::string::npos) << m;
        // Each message is a JSON string. The text sent holds nothing that needs escaping, so
        // removing the quotes is enough to get it back.
        const std::string text = m.substr(1, m.size() - 2);
        EXPECT_TRUE(utf8::is_valid(text)) << m;
        joined += text;
    }
    EXPECT_EQ(joined, "data: h\xc3\xa9llo world");
}

TEST(LocalChat, SendsTheBodyCompactWithSortedKeys) {
    Fixture f = chat_app("chat=echo\n");
    EXPECT_EQ(
        f.app->invoke("local_chat",
                      chat_args("r1", "chat-a", R"({ "z": [1, 2], "a": {"y": null, "b": "\u00e9"} })", 3)),
        "null");
    EXPECT_EQ(chat_requests(f), std::vector<std::string>{R"({"a":{"b":"é","y":null},"z":[1,2]})"});
    // The head: the server's key as a bearer token, and the body's type.
    std::vector<std::string> head;
    // The flag is set at the end of each turn and read in the next, so only a headers line
    // directly after the chat request is taken. Headers of other requests are passed over.
    bool after_chat = false;
    for (const auto& line : record_lines(f)) {
        if (after_chat && line[0] == "headers") head.assign(line.begin() + 1, line.end());
        after_chat = line[0] == "request" && line[1] == "POST /v1/chat/completions";
    }
    // Header names may be written in either case, so the comparison ignores it. It covers the
    // whole line, so the value has to be there in full as well.
    auto has = [&](const std::string& wanted) {
        return std::any_of(head.begin(), head.end(),
                           [&](const std::string& h) { return strcasecmp(h.c_str(), wanted.c_str()) == 0; });
    };
    EXPECT_TRUE(has("Authorization: Bearer " + value_of(f, "key")))
        << fmt::format("{}", fmt::join(head, " | "));
    EXPECT_TRUE(has("Content-Type: application/json")) << fmt::format("{}", fmt::join(head, " | "));
    // The fake sends the body back as its answer. It arrives as one JSON string, which is why the
    // quotes inside it are escaped here and not in the recorded request above.
    EXPECT_EQ(f.app->capture().messages(3),
              std::vector<std::string>{R"("{\"a\":{\"b\":\"é\",\"y\":null},\"z\":[1,2]}")"});
}

TEST(LocalChat, CancelsBeforeTheCallWhileWaitingAndMidStream) {
    {
        Fixture f = chat_app("");
        // The id is cancelled before any chat uses it. The cancel has to be remembered, so that
        // the later call with this id ends at once without sending a request.
        EXPECT_EQ(f.app->invoke("local_chat_cancel", R"({"requestId":"early"})"), "null");
        EXPECT_EQ(f.app->invoke("local_chat", chat_args("early", "chat-a", "{}", 1)), "null");
        EXPECT_TRUE(chat_requests(f).empty());
        EXPECT_TRUE(f.app->capture().messages(1).empty());
    }
    {
        Fixture f = chat_app("chat=hold\n");
        auto chat =
            f.app->start("local_chat", framework::Payload::json_text(chat_args("held", "chat-a", "{}", 1)));
        // Once the request is recorded, the chat is surely waiting for an answer that the script
        // holds back. A cancel sent sooner would only repeat the case above.
        while (chat_requests(f).empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(f.app->invoke("local_chat_cancel", R"({"requestId":"held"})"), "null");
        // A cancelled chat ends like a finished one, with null and no error.
        EXPECT_EQ(velmoran::testing::describe(chat.get()), "null");
        while (!saw_close(f))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(f.app->capture().messages(1).empty());
    }
    {
        std::string pieces;
        // 200 pieces with 20 ms between them take about 4 s, which leaves plenty of time for a
        // cancel in the middle.
        for (int i = 0; i < 200; ++i)
            pieces += fmt::format("piece=p{}\n", i);
        Fixture f = chat_app(pieces + "pause_ms=20\n");
        auto chat =
            f.app->start("local_chat", framework::Payload::json_text(chat_args("mid", "chat-a", "{}", 2)));
        ASSERT_TRUE(f.app->capture().wait_messages(2, 2, velmoran::testing::kWaitLimit));
        EXPECT_EQ(f.app->invoke("local_chat_cancel", R"({"requestId":"mid"})"), "null");
        EXPECT_EQ(velmoran::testing::describe(chat.get()), "null");
        // Counted after the chat has answered and compared again once the connection is closed: no
        // piece may follow the answer. A count below 200 shows that the stream was really cut
        // short.
        const std::size_t seen = f.app->capture().messages(2).size();
        while (!saw_close(f))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(f.app->capture().messages(2).size(), seen);
        EXPECT_LT(seen, 200u);
    }
    {
        // An error answer whose body never ends: only the cancel can end its reading.
        Fixture f = chat_app("chat=error_hold\nerror_body={\"error\":\n");
        auto chat =
            f.app->start("local_chat", framework::Payload::json_text(chat_args("error", "chat-a", "{}", 3)));
        // The fake notes that its error answer is out. Before that the cancel would meet the same
        // wait as in the "hold" case.
        while (!recorded(f, "error sent"))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Room for the head to arrive, so the cancel meets the body's reading rather than the head's wait;
        // the outcome is the same either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(f.app->invoke("local_chat_cancel", R"({"requestId":"error"})"), "null");
        // If the cancel didn't reach the reading of the body, the future would never be ready. The
        // limited wait turns that into a failed test, where get() alone would hang.
        ASSERT_EQ(chat.wait_for(velmoran::testing::kWaitLimit), std::future_status::ready);
        EXPECT_EQ(velmoran::testing::describe(chat.get()), "null");
        while (!saw_close(f))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(f.app->capture().messages(3).empty());
    }
}

// The chat command's error has to quote what the server said, or say that the server stopped,
// doesn't answer or was never started.
TEST(LocalChat, FailuresGiveTheirSentences) {
    // A thousand characters of two bytes each, 2000 bytes in all, to tell a limit in characters
    // from one in bytes.
    const std::string thousand = [] {
        std::string s;
        for (int i = 0; i < 1000; ++i)
            s += "\xc3\xa9";
        return s;
    }();
    // 600 bytes are 300 of these characters. A limit of 300 bytes would keep only 150 of them and
    // fail the case.
    const std::string three_hundred = thousand.substr(0, 600);
    struct Case {
        std::string_view name;
        std::string script, sentence;
    };
    const Case cases[] = {
        {"json error", "chat=error\nerror_body={\"error\":{\"message\":\"x\"}}\n",
         "Chat request failed (HTTP 500): x"},
        {"long text", "chat=error\nerror_status=503\nerror_body=" + thousand + "\n",
         "Chat request failed (HTTP 503): " + three_hundred},
        {"empty body", "chat=error\n", "Chat request failed (HTTP 500): "},
        {"crash mid-answer", "chat=crash\npiece=data: a\n",
         "The model server stopped while answering (exit code 3). Load the model again to continue."},
        {"closed listener", "chat=close\n",
         "The model isn't responding. Try again, or load it again on the Running page."},
    };
    for (const auto& c : cases) {
        // A fresh server per case, since some scripts end the process or close its listener and
        // would spoil the next one.
        Fixture f = chat_app(c.script);
        EXPECT_EQ(f.app->invoke_error("local_chat", chat_args("r", "chat-a", "{}", 1)), c.sentence) << c.name;
    }
    // The same role and request as above, but no server was ever started in this app.
    Fixture f = make_app();
    EXPECT_EQ(f.app->invoke_error("local_chat", chat_args("r", "chat-a", "{}", 1)),
              "No local model is running for chat");
}

// Calls memory_flags directly, as sizes near the 64-bit limit can't be made with real files. Pairs
// of cases one byte apart fix where each flag begins.
TEST(RuntimeServerStart, MemoryFlagsSaturateRatherThanWrap) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::vector<std::string> tight{"--ctx-checkpoints", "4", "--cache-ram", "0"};
    const std::vector<std::string> tight_cpu{"--ctx-checkpoints", "4", "--cache-ram", "0", "--no-repack"};
    struct Case {
        std::string_view name, backend;
        // `model` and `total` are plain byte counts; no file or app is involved here.
        std::uint64_t model, total;
        std::vector<std::string> expected;
    };
    // For a 2 GiB model, 16 GiB is just enough and one byte less brings the tight flags. For a 10
    // GiB model on the cpu, 26 GiB still allows repacking and one byte less adds --no-repack
    // alone. The last case is 2^63: doubled it is 2^64, which would wrap to 0 and look like a tiny
    // model.
    const Case cases[] = {
        {"plenty", "cpu", 10 * kGiB, 64 * kGiB, {}},
        {"one byte short of the room", "vulkan", 2 * kGiB, 16 * kGiB - 1, tight},
        {"exactly the room", "vulkan", 2 * kGiB, 16 * kGiB, {}},
        {"repack room exactly", "cpu", 10 * kGiB, 26 * kGiB, {}},
        {"repack room short", "cpu", 10 * kGiB, 26 * kGiB - 1, {"--no-repack"}},
        // Sums past the largest value would wrap to small numbers and wrongly leave the flags out.
        {"huge model", "cpu", kMax - kGiB, 64 * kGiB, tight_cpu},
        {"largest model", "cuda-12", kMax, 64 * kGiB, tight},
        {"twice the model past the largest", "cpu", kMax / 2 + 1, 64 * kGiB, tight_cpu},
    };
    for (const auto& c : cases)
        EXPECT_EQ(memory_flags(c.backend, c.model, c.total), c.expected) << c.name;
}

// Without an mlx server the body stays as it is. For the mlx text kind the model member is
// removed, and for the vision kind it is set to the given path, whether or not the request had
// one. A body that isn't an object passes unchanged.
TEST(RuntimeRequestModel, FollowsTheServerKind) {
    struct Case {
        std::string_view name;
        std::optional<std::pair<bool, std::string>> mlx;
        std::string_view body, expected;
    };
    const Case cases[] = {
        {"llama-server", std::nullopt, R"({"model":"a","x":1})", R"({"model":"a","x":1})"},
        {"mlx text", std::pair<bool, std::string>{false, "/m"}, R"({"model":"a","x":1})", R"({"x":1})"},
        {"mlx vision", std::pair<bool, std::string>{true, "/m"}, R"({"x":1})", R"({"model":"/m","x":1})"},
        {"array", std::pair<bool, std::string>{true, "/m"}, R"([1])", R"([1])"},
    };
    for (const auto& c : cases) {
        auto body = json::parse(c.body);
        ASSERT_TRUE(body);
        // The body is changed in place, so the parsed value is written out again and compared as
        // text.
        set_request_model(c.mlx, *body);
        EXPECT_EQ(json::to_text(*body), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace velmoran::runtime

namespace velmoran::runtime {
namespace {

TEST(RuntimeServerStop, TheArrayFormStartsAndStopAllEndsEveryServer) {
    Fixture f = make_app();
    model(f, "m", "m.gguf", "");
    // The same request as a list, with the members in a fixed order: role, model, backend, context
    // size, then the optional ones. The two nulls leave optional members out, and the final true
    // is the one that asks for speculation.
    const std::string reply = f.app->invoke(
        "server_start", R"({"request":["chat-a","m","cpu",2048,null,null,true],"file":"m.gguf"})");
    ASSERT_NE(port_of(reply), 0) << reply;
    const pid_t first = pid_of(f);
    // A small model on 64 GiB gets no memory flags, so the line ends in --spec-type ngram-mod
    // --cache-reuse 256 and the option lies four places from the end.
    EXPECT_EQ(argv_of(f)[argv_of(f).size() - 4], "--spec-type");
    // Another role, so this server runs beside the first and doesn't replace it. The list stops
    // after the four members that are required.
    ASSERT_NE(port_of(f.app->invoke("server_start",
                                    R"({"request":["autocomplete","m","cpu",2048],"file":"m.gguf"})")),
              0);
    const pid_t second = pid_of(f);
    // Fewer than four elements, and a null where a boolean belongs, are refused by the reader.
    EXPECT_TRUE(f.app->invoke_error("server_start", R"({"request":["chat-a","m","cpu"],"file":"m.gguf"})")
                    .starts_with("invalid args `request` for command `server_start`: invalid length 3"));
    EXPECT_TRUE(
        f.app
            ->invoke_error(
                "server_start",
                R"({"request":{"role":"chat-a","modelId":"m","backend":"cpu","contextSize":1,"speculate":null},"file":"m.gguf"})")
            .starts_with("invalid args `request` for command `server_start`: invalid type: null"));
    auto* state = f.app->app().state<Runtime>();
    ASSERT_NE(state, nullptr);
    // Called directly and not as a command. The checks after it don't wait, so both processes must
    // be gone when it returns.
    stop_all(*state);
    EXPECT_TRUE(process_gone(first));
    EXPECT_TRUE(process_gone(second));
    EXPECT_EQ(f.app->invoke("servers_list"), "[]");
}

// Waits until the fake started for `file` has written its pid, and returns it.
pid_t wait_for_start_of(const Fixture& f, const fs::path& file) {
    for (;;) {
        const auto argv = argv_of(f);
        // The record may still belong to an earlier start, so its model path, the argument after
        // "-m", has to match first. The pid is asked for separately because the fake writes its
        // lines one by one.
        if (argv.size() > 1 && argv[1] == file.string() && !value_of(f, "pid").empty()) return pid_of(f);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Sets up a ready server and a loading one for model m, and the same for model n. Stopping m must
// end the first pair and leave the second alone, whatever their roles are.
TEST(RuntimeServerStop, AModelsStopEndsItsServersAndTheStartsLoadingIt) {
    Fixture f = make_app();
    model(f, "m", "m.gguf", "");
    model(f, "n", "n.gguf", "");
    const std::string kept = f.app->invoke("server_start", start_args("chat-n", "n", "", "cpu", "n.gguf"));
    ASSERT_NE(port_of(kept), 0) << kept;
    ASSERT_NE(port_of(f.app->invoke("server_start", start_args("chat-a", "m"))), 0);
    const pid_t running = pid_of(f);
    // Two loads that never become ready: one of the model, one of another.
    const fs::path slow_m = model(f, "m", "slow.gguf", "health_503=1000000\n");
    auto loading = f.app->start(
        "server_start", framework::Payload::json_text(start_args("chat-b", "m", "", "cpu", "slow.gguf")));
    // Waiting here also keeps the order right: the load of n started below writes its own record,
    // and this pid couldn't be read afterwards.
    const pid_t loading_pid = wait_for_start_of(f, slow_m);
    const fs::path slow_n = model(f, "n", "slow.gguf", "health_503=1000000\n");
    auto other = f.app->start(
        "server_start", framework::Payload::json_text(start_args("chat-o", "n", "", "cpu", "slow.gguf")));
    const pid_t other_pid = wait_for_start_of(f, slow_n);

    Runtime& runtime = *f.app->app().state<Runtime>();
    framework::Runtime& threads = f.app->host().runtime();
    // stop_model is a coroutine, so it is run on the app's own threads while the test thread
    // blocks until it is done.
    boost::asio::co_spawn(threads.executor(), stop_model(runtime, threads, "m"), boost::asio::use_future)
        .get();
    EXPECT_TRUE(process_gone(running));
    EXPECT_EQ(velmoran::testing::describe(loading.get()),
              "rejected: The model was stopped before it was ready.");
    EXPECT_TRUE(process_gone(loading_pid));
    EXPECT_EQ(f.app->invoke("servers_list"), "[" + kept + "]");

    // The other model's load went on until its own stop.
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_FALSE(process_gone(other_pid));
    // Its script never lets this load become ready, so without the stop the last get() would block
    // until the 20 s limit.
    EXPECT_EQ(f.app->invoke("server_stop", R"({"role":"chat-o"})"), "null");
    EXPECT_EQ(velmoran::testing::describe(other.get()),
              "rejected: The model was stopped before it was ready.");
}

TEST(ModelDelete, StopsTheModelsServersAndStartsAndRemovesItsChatLogsAndFolder) {
    Fixture f = make_app();
    model(f, "m", "m.gguf", "");
    model(f, "n", "n.gguf", "");
    const std::string kept = f.app->invoke("server_start", start_args("chat-n", "n", "", "cpu", "n.gguf"));
    ASSERT_NE(port_of(kept), 0) << kept;
    ASSERT_NE(port_of(f.app->invoke("server_start", start_args("chat-m", "m"))), 0);
    const pid_t running = pid_of(f);
    // A second file in the same folder belongs to the same model, so deleting m has to end this
    // load too, although it runs another file under another role.
    const fs::path slow = model(f, "m", "slow.gguf", "health_503=1000000\n");
    auto loading = f.app->start(
        "server_start", framework::Payload::json_text(start_args("chat-b", "m", "", "cpu", "slow.gguf")));
    const pid_t loading_pid = wait_for_start_of(f, slow);

    const fs::path logs = f.data / "logs";
    // Each role was started once, so no older log exists yet. It is written by hand to check that
    // both log names are removed.
    test::write_file(logs / "chat-m-server.old.log", "the run before");
    ASSERT_TRUE(fs::exists(logs / "chat-m-server.log"));
    // A single call has to end the ready server and the load, remove the logs and then the folder.
    // The checks below run straight after it, without waiting.
    EXPECT_EQ(f.app->invoke("model_delete", R"({"modelId":"m"})"), "null");

    EXPECT_TRUE(process_gone(running));
    EXPECT_EQ(velmoran::testing::describe(loading.get()),
              "rejected: The model was stopped before it was ready.");
    EXPECT_TRUE(process_gone(loading_pid));
    EXPECT_EQ(f.app->invoke("servers_list"), "[" + kept + "]");
    // The logs that go are those of the role made from "chat-" and the model id, here chat-m.
    EXPECT_FALSE(fs::exists(logs / "chat-m-server.log"));
    EXPECT_FALSE(fs::exists(logs / "chat-m-server.old.log"));
    // Another role that served the model keeps its log; the other model keeps everything.
    EXPECT_TRUE(fs::exists(logs / "chat-b-server.log"));
    EXPECT_TRUE(fs::exists(logs / "chat-n-server.log"));
    EXPECT_FALSE(fs::exists(f.data / "models" / "m"));
    EXPECT_TRUE(fs::exists(f.data / "models" / "n" / "n.gguf"));
}

TEST(ModelDelete, AnUnsafeIdTouchesNoLog) {
    Fixture f = make_app();
    const fs::path logs = f.data / "logs";
    // What the log names of the role "chat-" and the id would reach.
    test::write_file(logs / "chat-a" / "b-server.log", "kept");
    test::write_file(f.data / "models" / "a" / "b", "kept");
    // For this id the log name would be chat-a/b-server.log and the folder models/a/b. Both exist,
    // so removing anything before the id is checked would show.
    EXPECT_EQ(f.app->invoke_error("model_delete", R"({"modelId":"a/b"})"), "invalid model id");
    EXPECT_TRUE(fs::exists(logs / "chat-a" / "b-server.log"));
    EXPECT_TRUE(fs::exists(f.data / "models" / "a" / "b"));
    // A valid id without a folder isn't an error: the model is already not there, which is what a
    // delete is meant to reach.
    EXPECT_EQ(f.app->invoke("model_delete", R"({"modelId":"never-there"})"), "null");
}

}  // namespace
}  // namespace velmoran::runtime
