/*
 * Implements the audio backend over PulseAudio's threaded main loop. default_input() connects,
 * looks up the default source and hands out a PulseDevice, whose build_stream() opens a corked
 * PulseStream that play() sets going. Requests are made on the caller's thread, which then waits
 * on the loop; the reply callbacks run on the loop's thread, store what they learned and signal
 * the waiter. The Connection is shared, so it lives as long as a device or stream that uses it.
 */
#include "speech/pulse.h"

#include <pulse/pulseaudio.h>

#include <optional>
#include <string>
#include <utility>

#include "base/loaded_later.h"

namespace velmoran::speech {

namespace {

// The sound server's client library is opened when the microphone is first asked for: most runs
// never record.
#define VELMORAN_PULSE_CALLS(X) \
    X(pa_context_connect) \
    X(pa_context_disconnect) \
    X(pa_context_errno) \
    X(pa_context_get_server_info) \
    X(pa_context_get_source_info_by_name) \
    X(pa_context_get_state) \
    X(pa_context_new) \
    X(pa_context_set_state_callback) \
    X(pa_context_unref) \
    X(pa_operation_get_state) \
    X(pa_operation_unref) \
    X(pa_stream_connect_record) \
    X(pa_stream_cork) \
    X(pa_stream_disconnect) \
    X(pa_stream_drop) \
    X(pa_stream_get_context) \
    X(pa_stream_get_state) \
    X(pa_stream_new) \
    X(pa_stream_peek) \
    X(pa_stream_readable_size) \
    X(pa_stream_set_read_callback) \
    X(pa_stream_set_state_callback) \
    X(pa_stream_unref) \
    X(pa_strerror) \
    X(pa_threaded_mainloop_free) \
    X(pa_threaded_mainloop_get_api) \
    X(pa_threaded_mainloop_lock) \
    X(pa_threaded_mainloop_new) \
    X(pa_threaded_mainloop_signal) \
    X(pa_threaded_mainloop_start) \
    X(pa_threaded_mainloop_stop) \
    X(pa_threaded_mainloop_unlock) \
    X(pa_threaded_mainloop_wait)

// The list names the library functions called below; default_input() checks
// pulse_library().failure before it makes the first of those calls.
VELMORAN_LOADED_LATER(pulse_library, "libpulse.so.0", VELMORAN_PULSE_CALLS)
#undef VELMORAN_PULSE_CALLS

constexpr const char* kClientName = "Velmoran";

// One connection to the server with its threaded main loop, shared by a device and its stream.
class Connection {
public:
    Connection() : loop_(pa_threaded_mainloop_new()) {}
    // The context's callback is cleared before disconnecting, so that state change signals nobody.
    // The lock is released before the loop is stopped, because stopping joins the loop's thread,
    // which needs the lock to finish. For the same reason the last reference mustn't be dropped on
    // the loop's thread.
    ~Connection() {
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // Connects to the default server (PULSE_SERVER or the session's); never starts one.
    Result<void> connect() {
        if (!loop_) return fail(std::string(pa_strerror(PA_ERR_INTERNAL)));
        if (pa_threaded_mainloop_start(loop_) < 0) return fail(std::string(pa_strerror(PA_ERR_INTERNAL)));
        Locked held(loop_);
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
        if (!context_) return fail(std::string(pa_strerror(PA_ERR_INTERNAL)));
        // Set before connecting so that the first state change already wakes the wait below.
        pa_context_set_state_callback(context_, &Connection::signal_context, loop_);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail(std::string(pa_strerror(pa_context_errno(context_))));
        // The wait gives up the lock while it sleeps and holds it again on return. A wake says
        // only that something changed, so the state is read anew each time. On failure the context
        // stays set, and the destructor releases it.
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) return {};
            if (!PA_CONTEXT_IS_GOOD(state)) return fail(std::string(pa_strerror(pa_context_errno(context_))));
            pa_threaded_mainloop_wait(loop_);
        }
    }

    // Holds the main loop's lock: every call into the client library happens under it.
    class Locked {
    public:
        // Not for use in callbacks: those run on the loop's thread, which holds the lock already.
        explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
        ~Locked() { pa_threaded_mainloop_unlock(loop_); }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // Waits (lock held) for an operation to finish.
    void finish(pa_operation* operation) {
        // A null operation means that the request couldn't be made. The caller learns this from
        // what its callback left unset, such as succeeded_ or the source name.
        if (!operation) return;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(operation);
    }

    static void signal_context(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

private:
    pa_threaded_mainloop* loop_;
    pa_context* context_ = nullptr;
};

std::string last_error(const Connection& connection) {
    return pa_strerror(pa_context_errno(connection.context()));
}

// The format the device really has, and the same in this machine's byte order for the stream.
struct Format {
    SampleFormat format;
    pa_sample_format_t stream;
};

// A big-endian 16-bit source on a little-endian machine gives I16 with a little-endian stream, so
// the server swaps the bytes and deliver() reads plain int16_t values. Formats paired with
// PA_SAMPLE_INVALID can't be recorded, but still have a name for the error text.
Format format_of(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE: return {SampleFormat::I16, PA_SAMPLE_S16NE};
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE: return {SampleFormat::I32, PA_SAMPLE_S32NE};
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE: return {SampleFormat::F32, PA_SAMPLE_FLOAT32NE};
        // A-law and mu-law are 8-bit codes of 16-bit values: the server expands them exactly, so they
        // record as the 16-bit samples they stand for.
        case PA_SAMPLE_ALAW:
        case PA_SAMPLE_ULAW: return {SampleFormat::I16, PA_SAMPLE_S16NE};
        case PA_SAMPLE_U8: return {SampleFormat::U8, PA_SAMPLE_INVALID};
        default: return {SampleFormat::I24, PA_SAMPLE_INVALID};  // s24 and s24-32, either byte order
    }
}

class PulseStream final : public InputStream {
public:
    PulseStream(std::shared_ptr<Connection> connection, SampleFormat format, DataCallback data, ErrorCallback error)
        : connection_(std::move(connection)), format_(format), data_(std::move(data)), error_(std::move(error)) {}

    // With the lock held no callback is running, and once the callbacks are cleared none will
    // start, so the object can go. capture_loop() counts on that when it resets the stream before
    // taking the buffer.
    ~PulseStream() override {
        if (!stream_) return;
        // Released at the end of this body, before connection_ is dropped, since the Connection's
        // destructor takes the same lock and then stops the loop.
        Connection::Locked held(connection_->loop());
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }

    Result<void> build(const std::string& source, const pa_sample_spec& spec) {
        Connection::Locked held(connection_->loop());
        stream_ = pa_stream_new(connection_->context(), kClientName, &spec, nullptr);
        if (!stream_) return fail(last_error(*connection_));
        // Both callbacks keep a raw pointer to this object, which therefore must stay at its
        // address; build_stream() holds it in a unique_ptr.
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
        // Corked until played; the server's default buffering; never moved to another source.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, source.c_str(), nullptr, flags) < 0) return fail(last_error(*connection_));
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) return fail(last_error(*connection_));
            pa_threaded_mainloop_wait(connection_->loop());
        }
        // From now on on_state() reports failures through error_; until here they are build()'s
        // own return value.
        ready_ = true;
        return {};
    }

    Result<void> play() override {
        Connection::Locked held(connection_->loop());
        // Cleared before the request to uncork: if no operation is made or the server refuses, it
        // stays false and play() fails.
        succeeded_ = false;
        connection_->finish(pa_stream_cork(stream_, 0, &PulseStream::on_success, this));
        if (!succeeded_) return fail(last_error(*connection_));
        return {};
    }

private:
    static void on_state(pa_stream* stream, void* self_pointer) {
        auto* self = static_cast<PulseStream*>(self_pointer);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        // A stream that fails once recording (the source went away, the server ended) is reported; the
        // recording keeps what it has.
        if (self->ready_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->error_)
            self->error_(pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
        pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    }

    static void on_success(pa_stream*, int success, void* self_pointer) {
        auto* self = static_cast<PulseStream*>(self_pointer);
        self->succeeded_ = success != 0;
        pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    }

    static void on_read(pa_stream* stream, std::size_t, void* self_pointer) {
        auto* self = static_cast<PulseStream*>(self_pointer);
        const void* data = nullptr;
        std::size_t bytes = 0;
        // One call may find several fragments waiting, so the byte count passed in is ignored and
        // the queue is drained.
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &data, &bytes) < 0) return;
            // Nothing is queued, so there is nothing to drop. A hole, in contrast, has a null
            // pointer with a byte count above 0 and must be dropped, or the next peek would return
            // it again.
            if (bytes == 0) return;
            if (data) self->deliver(data, bytes);  // no data: a hole in the stream, nothing to keep
            pa_stream_drop(stream);
        }
    }

    // The span looks straight into the library's buffer, which is valid only until the drop, so
    // data_ must finish with it before returning. It counts the samples of all channels together:
    // 4,096 bytes of int16_t are 2,048 samples, or 1,024 stereo frames.
    template <class T>
    void deliver_as(const void* data, std::size_t bytes) {
        data_(std::span<const T>(static_cast<const T*>(data), bytes / sizeof(T)));
    }

    // The cases are the formats for which format_of() gives a usable stream format; build_stream()
    // refuses the others.
    void deliver(const void* data, std::size_t bytes) {
        switch (format_) {
            case SampleFormat::I16: deliver_as<std::int16_t>(data, bytes); break;
            case SampleFormat::I32: deliver_as<std::int32_t>(data, bytes); break;
            case SampleFormat::F32: deliver_as<float>(data, bytes); break;
            default: break;
        }
    }

    std::shared_ptr<Connection> connection_;
    SampleFormat format_;
    DataCallback data_;
    ErrorCallback error_;
    pa_stream* stream_ = nullptr;
    // This flag and the next pass between the calling thread and the loop's thread, and are
    // touched only with the loop's lock held.
    bool ready_ = false;
    bool succeeded_ = false;
};

// Holds either a usable source or a stored failure. A failed device may have a null connection, so
// failure_ is tested before the connection is used.
class PulseDevice final : public InputDevice {
public:
    PulseDevice(std::shared_ptr<Connection> connection, std::string failure) : connection_(std::move(connection)),
                                                                              failure_(std::move(failure)) {}
    PulseDevice(std::shared_ptr<Connection> connection, std::string source, pa_sample_spec spec)
        : connection_(std::move(connection)), source_(std::move(source)), spec_(spec) {}

    Result<InputConfig> default_config() override {
        if (!failure_.empty()) return fail(failure_);
        InputConfig config;
        config.rate = spec_.rate;
        config.channels = spec_.channels;
        config.format = format_of(spec_.format).format;
        return config;
    }

    Result<std::unique_ptr<InputStream>> build_stream(const InputConfig& config, DataCallback data,
                                                      ErrorCallback error) override {
        const Format format = format_of(spec_.format);
        if (!failure_.empty() || format.stream == PA_SAMPLE_INVALID || format.format != config.format)
            return fail("Device does not support input");
        // The channel count came from an 8-bit field in default_config(), so a config from there
        // survives the narrowing.
        pa_sample_spec spec{format.stream, config.rate, static_cast<std::uint8_t>(config.channels)};
        auto stream = std::make_unique<PulseStream>(connection_, format.format, std::move(data), std::move(error));
        if (auto built = stream->build(source_, spec); !built) return fail(std::move(built.error()));
        return std::unique_ptr<InputStream>(std::move(stream));
    }

private:
    std::shared_ptr<Connection> connection_;
    std::string failure_;
    std::string source_;
    pa_sample_spec spec_{};
};

// Filled by the backend's two callbacks while default_input() waits. It lives on that function's
// stack, so each operation has to be finished before the function returns.
struct SourceLookup {
    Connection* connection;
    std::string name;
    std::optional<pa_sample_spec> spec;
    bool monitor = false;
};

class PulseBackend final : public AudioBackend {
public:
    // Null means that there is no microphone, whereas a library or connection that failed gives a
    // device carrying the reason; capture_loop() turns these into different messages.
    std::unique_ptr<InputDevice> default_input() override {
        if (const std::string& failure = pulse_library().failure; !failure.empty())
            return std::make_unique<PulseDevice>(nullptr, failure);
        auto connection = std::make_shared<Connection>();
        if (auto connected = connection->connect(); !connected)
            return std::make_unique<PulseDevice>(connection, std::move(connected.error().message));
        SourceLookup lookup{connection.get(), {}, std::nullopt, false};
        {
            // The server first names its default source, then describes it. The second request
            // needs the first one's answer, so each is finished in turn under the same lock.
            Connection::Locked held(connection->loop());
            connection->finish(pa_context_get_server_info(connection->context(), &on_server, &lookup));
            if (lookup.name.empty()) return nullptr;
            connection->finish(
                pa_context_get_source_info_by_name(connection->context(), lookup.name.c_str(), &on_source, &lookup));
        }
        // The echo of an output is not a microphone: recording it would write down what the computer plays.
        if (!lookup.spec || lookup.monitor) return nullptr;
        return std::make_unique<PulseDevice>(connection, lookup.name, *lookup.spec);
    }

private:
    static void on_server(pa_context*, const pa_server_info* info, void* pointer) {
        auto* lookup = static_cast<SourceLookup*>(pointer);
        // Copied, because the server info is valid only during the callback. Without a default
        // source the name stays empty, which default_input() takes as no microphone.
        if (info && info->default_source_name) lookup->name = info->default_source_name;
        pa_threaded_mainloop_signal(lookup->connection->loop(), 0);
    }

    // Called once with the source and once more with eol set at the end of the list. The first
    // signal wakes finish() early, but the operation is still running, so it waits on. An unknown
    // name leaves spec unset.
    static void on_source(pa_context*, const pa_source_info* info, int eol, void* pointer) {
        auto* lookup = static_cast<SourceLookup*>(pointer);
        if (eol == 0 && info) {
            lookup->spec = info->sample_spec;
            lookup->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        }
        pa_threaded_mainloop_signal(lookup->connection->loop(), 0);
    }
};

}  // namespace

// Makes the object only; loading the library and connecting to the server wait for
// default_input().
std::shared_ptr<AudioBackend> pulse_backend() {
    return std::make_shared<PulseBackend>();
}

}  // namespace velmoran::speech
