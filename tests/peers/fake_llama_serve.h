// fake_llama_serve.h: the serving side of the fake llama-server, on plain sockets. What it does comes
// from a script at the head of its "-m" file (fixture models are sparse files with the script first):
// lines "key=value" up to a line "end".
//
//   record=PATH        appends what it sees: "argv\t<a>\t<b>...", "cwd\t", "key\t", "ld\t", "pid\t",
//                      then "request\t<method> <path>\t<authorization>\t<body>" and
//                      "headers\t<name: value>\t..." per request,
//                      "ready\t<ns>" before its first 200 to /health and "closed\t<path>\t<ns>" when a
//                      client went away before the answer was complete (<ns>: CLOCK_MONOTONIC)
//   stderr=TEXT        a line on standard error at start ("\e" stands for ESC, "\r" for CR)
//   flood=1            a mebibyte of bytes that are not UTF-8 on standard error, then "after flood"
//   late=TEXT          a line on standard error after the flood
//   exit=N / signal=N  ends so before it is ready (core dumps off)
//   health_503=N       /health answers 503 for N polls, then 200
//   touch_mib=M        touches M more MiB at each 503 poll; release=1 gives it all back at each poll
//   touch_polls=N      touches only at the first N polls (with release=1 the later ones give it back)
//   chat=MODE          stream (default), echo, error, error_hold (the error's head and body, then
//                      nothing until the client closes), hold, crash, close
//   piece=TEXT         a chunk of the streamed answer, "\xNN" for a raw byte; pause_ms=N between them,
//                      watching for the client's close; repeat=N streams the pieces N times;
//                      stamp=1 puts the CLOCK_MONOTONIC nanoseconds in place of "{mono_ns}" right
//                      before each send
//   error_status=N, error_body=TEXT   the answer of chat=error and chat=error_hold
//   answer=TEXT        with chat=stream: a body whose "stream" is not true gets this text as one whole
//                      answer (an OpenAI chat.completion), and /v1/messages answers it in the Anthropic
//                      Messages form, whole or as its event stream (a text delta per word)
// Every route answers 401 without "Authorization: Bearer $LLAMA_API_KEY".
#pragma once
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fake {

struct Script {
    std::string record;
    std::vector<std::string> stderr_lines;
    std::vector<std::string> late_lines;
    bool flood = false;
    int exit_code = -1;
    int signal = 0;
    int health_503 = 0;
    int touch_mib = 0;
    int touch_polls = -1;  // every poll
    bool release = false;
    std::string chat = "stream";
    std::vector<std::string> pieces;
    int pause_ms = 0;
    int repeat = 1;
    bool stamp = false;
    int error_status = 500;
    std::string error_body;
    std::optional<std::string> answer;
};

inline std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const char c = text[++i];
        if (c == 'e')
            out.push_back('\x1b');
        else if (c == 'r')
            out.push_back('\r');
        else if (c == 'n')
            out.push_back('\n');
        else if (c == 'x' && i + 2 < text.size() + 0) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else
            out.push_back(c);
    }
    return out;
}

inline bool read_script(const std::string& model, Script& s) {
    std::ifstream file(model, std::ios::binary);
    std::string line;
    bool any = false;
    while (std::getline(file, line) && line != "end") {
        const auto eq = line.find('=');
        if (eq == std::string::npos) break;
        any = true;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "record")
            s.record = value;
        else if (key == "stderr")
            s.stderr_lines.push_back(unescape(value));
        else if (key == "flood")
            s.flood = value == "1";
        else if (key == "late")
            s.late_lines.push_back(unescape(value));
        else if (key == "exit")
            s.exit_code = std::atoi(value.c_str());
        else if (key == "signal")
            s.signal = std::atoi(value.c_str());
        else if (key == "health_503")
            s.health_503 = std::atoi(value.c_str());
        else if (key == "touch_mib")
            s.touch_mib = std::atoi(value.c_str());
        else if (key == "release")
            s.release = value == "1";
        else if (key == "touch_polls")
            s.touch_polls = std::atoi(value.c_str());
        else if (key == "repeat")
            s.repeat = std::atoi(value.c_str());
        else if (key == "stamp")
            s.stamp = value == "1";
        else if (key == "chat")
            s.chat = value;
        else if (key == "piece")
            s.pieces.push_back(unescape(value));
        else if (key == "pause_ms")
            s.pause_ms = std::atoi(value.c_str());
        else if (key == "error_status")
            s.error_status = std::atoi(value.c_str());
        else if (key == "error_body")
            s.error_body = unescape(value);
        else if (key == "answer")
            s.answer = unescape(value);
    }
    return any;
}

inline std::mutex record_mutex;
inline Script script;
inline std::string api_key;
inline int listener = -1;
inline std::atomic<int> health_polls{0};
inline std::vector<void*> touched;

inline std::string monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
}

inline void record(const std::string& line) {
    if (script.record.empty()) return;
    std::lock_guard lock(record_mutex);
    std::ofstream out(script.record, std::ios::app | std::ios::binary);
    out << line << '\n';
}

inline bool send_all(int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

inline void answer(int fd, int status, const std::string& body, const char* type = "application/json") {
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                     body);
}

inline std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else
            out += c;
    }
    return out + "\"";
}

// Whether the request's JSON body asks for a stream: its "stream" member is true.
inline bool asks_stream(const std::string& body) {
    const std::size_t at = body.find("\"stream\"");
    if (at == std::string::npos) return false;
    std::size_t i = at + 8;
    while (i < body.size() && (body[i] == ' ' || body[i] == ':'))
        ++i;
    return body.compare(i, 4, "true") == 0;
}

// The scripted answer in the Anthropic Messages form: whole, or as its events with a delta per word.
inline void messages_answer(int fd, bool streamed) {
    const std::string& text = *script.answer;
    if (!streamed) {
        answer(
            fd, 200,
            R"({"id":"msg_fake","type":"message","role":"assistant","model":"fake","content":[{"type":"text","text":)" +
                json_text(text) +
                R"(}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1}})");
        return;
    }
    const auto event = [](const std::string& type, const std::string& data) {
        return "event: " + type + "\ndata: " + data + "\n\n";
    };
    std::string out = event(
        "message_start",
        R"({"type":"message_start","message":{"id":"msg_fake","type":"message","role":"assistant","model":"fake","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":0}}})");
    out += event("content_block_start",
                 R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find(' ', start);
        end = end == std::string::npos ? text.size() : end + 1;
        out += event("content_block_delta",
                     R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" +
                         json_text(text.substr(start, end - start)) + "}}");
        start = end;
    }
    out += event("content_block_stop", R"({"type":"content_block_stop","index":0})");
    out += event(
        "message_delta",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":1}})");
    out += event("message_stop", R"({"type":"message_stop"})");
    answer(fd, 200, out, "text/event-stream");
}

inline void record_close(const std::string& path) {
    record("closed\t" + path + "\t" + monotonic_ns());
}

// Waits until the client closes its side; the answer it was waiting for never comes.
inline void wait_for_close(int fd, const std::string& path) {
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
    record_close(path);
}

// Waits up to `ms` and tells whether the client closed its side meanwhile; it sends nothing after its
// request, so anything readable is the close.
inline bool closed_within(int fd, int ms) {
    pollfd watch{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&watch, 1, ms) <= 0) return false;
    char byte;
    return (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) ||
           ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

inline void touch_memory(int poll) {
    if (script.release) {
        for (void* p : touched)
            ::munmap(p, static_cast<std::size_t>(script.touch_mib) << 20);
        touched.clear();
    }
    if (script.touch_mib <= 0 || (script.touch_polls >= 0 && poll >= script.touch_polls)) return;
    const std::size_t size = static_cast<std::size_t>(script.touch_mib) << 20;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    std::memset(p, 1, size);
    touched.push_back(p);
}

inline std::string stamped(std::string piece) {
    static constexpr std::string_view kStamp = "{mono_ns}";
    if (!script.stamp) return piece;
    for (std::size_t at; (at = piece.find(kStamp)) != std::string::npos;)
        piece.replace(at, kStamp.size(), monotonic_ns());
    return piece;
}

inline void stream(int fd, const std::string& path) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::size_t count = script.pieces.size() * static_cast<std::size_t>(std::max(script.repeat, 0));
    for (std::size_t i = 0; i < count; ++i) {
        if (closed_within(fd, i > 0 ? script.pause_ms : 0)) return record_close(path);
        const std::string piece = stamped(script.pieces[i % script.pieces.size()]);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        if (!send_all(fd, size + piece + "\r\n")) return record_close(path);
        if (script.chat == "crash" && i + 1 == count) ::_exit(3);
    }
    send_all(fd, "0\r\n\r\n");
}

inline void serve_connection(int fd) {
    std::string data;
    char buffer[65536];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return (void)::close(fd);
        data.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, head_end);
    std::string body = data.substr(head_end + 4);
    std::size_t length = 0;
    std::string auth;
    std::string headers = "headers";
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at < head.size()) {
        const std::size_t next = head.find("\r\n", at + 2);
        const std::string line =
            head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        headers += "\t" + line;
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
            if (name == "authorization") auth = value;
        }
        at = next;
    }
    while (body.size() < length) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        body.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string request_line = head.substr(0, head.find("\r\n"));
    const std::string method = request_line.substr(0, request_line.find(' '));
    const std::size_t path_start = request_line.find(' ') + 1;
    const std::string path = request_line.substr(path_start, request_line.find(' ', path_start) - path_start);
    record("request\t" + method + " " + path + "\t" + auth + "\t" + body);
    record(headers);
    if (auth != "Bearer " + api_key) {
        answer(fd, 401, R"({"error":{"message":"Invalid API Key"}})");
    } else if (path == "/health") {
        const int poll = health_polls++;
        if (poll < script.health_503) {
            touch_memory(poll);
            answer(fd, 503, R"({"error":{"message":"Loading model"}})");
        } else {
            if (poll == script.health_503) record("ready\t" + monotonic_ns());
            answer(fd, 200, R"({"status":"ok"})");
        }
    } else if (path == "/v1/chat/completions") {
        if (script.chat == "echo")
            answer(fd, 200, body);
        else if (script.chat == "error")
            answer(fd, script.error_status, script.error_body, "text/plain");
        else if (script.chat == "error_hold") {
            // The length promises more than is sent, so the client's read of the body never ends.
            send_all(fd, "HTTP/1.1 " + std::to_string(script.error_status) +
                             " X\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(script.error_body.size() + 1) + "\r\n\r\n" + script.error_body);
            record("error sent\t" + path);
            wait_for_close(fd, path);
        } else if (script.chat == "hold")
            wait_for_close(fd, path);
        else if (script.chat == "close") {
            ::close(listener);
            ::shutdown(fd, SHUT_RDWR);
        } else if (script.answer && !asks_stream(body))
            answer(
                fd, 200,
                R"({"id":"chatcmpl-fake","object":"chat.completion","created":0,"model":"fake","choices":[{"index":0,"message":{"role":"assistant","content":)" +
                    json_text(*script.answer) + R"(},"finish_reason":"stop"}]})");
        else
            stream(fd, path);
    } else if (path == "/v1/messages" && script.answer) {
        messages_answer(fd, asks_stream(body));
    } else {
        answer(fd, 404, "{}");
    }
    ::close(fd);
}

}  // namespace fake

// Serves when the model file holds a script; false when it holds none.
inline bool fake_serve(int argc, char** argv) {
    std::string model;
    int port = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-m") == 0) model = argv[i + 1];
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    }
    if (model.empty() || !fake::read_script(model, fake::script)) return false;
    const char* key = std::getenv("LLAMA_API_KEY");
    fake::api_key = key ? key : "";
    std::string args = "argv";
    for (int i = 1; i < argc; ++i)
        args += std::string("\t") + argv[i];
    fake::record(args);
    char cwd[4096] = {};
    (void)!::getcwd(cwd, sizeof cwd);
    fake::record(std::string("cwd\t") + cwd);
    fake::record("key\t" + fake::api_key);
    const char* ld = std::getenv("LD_LIBRARY_PATH");
    fake::record(std::string("ld\t") + (ld ? ld : ""));
    fake::record("pid\t" + std::to_string(::getpid()));

    for (const auto& line : fake::script.stderr_lines)
        std::fprintf(stderr, "%s\n", line.c_str());
    if (fake::script.flood) {
        std::string junk(1 << 20, '\xff');
        std::fwrite(junk.data(), 1, junk.size(), stderr);
        std::fprintf(stderr, "\nafter flood\n");
    }
    for (const auto& line : fake::script.late_lines)
        std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    if (fake::script.exit_code >= 0) std::exit(fake::script.exit_code);
    if (fake::script.signal > 0) {
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        std::signal(fake::script.signal, SIG_DFL);
        ::raise(fake::script.signal);
    }

    fake::listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fake::listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fake::listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(2);
    ::listen(fake::listener, 16);
    for (;;) {
        const int fd = ::accept(fake::listener, nullptr, nullptr);
        if (fd < 0) {
            // The listener was closed on purpose: live on without one, as a hung server would.
            for (;;)
                ::pause();
        }
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread(fake::serve_connection, fd).detach();
    }
}
