// loaded_later.h (base): a shared library opened when it is first needed instead of linked. A library
// that most runs never use (the sound server's client, the archive reader) and the libraries it
// brings would otherwise cost every start of the program their loading.
//
//   #define CALLS(X) X(pa_strerror) X(pa_context_new) ...
//   VELMORAN_LOADED_LATER(pulse_library, "libpulse.so.0", CALLS)
//
// declares, in the current (unnamed) namespace, `pulse_library()`, which opens the library once and
// says whether every function of CALLS is there, and for each function an object of the same name that
// calls it through the loaded library. Objects rather than functions: a call such as
// pa_stream_unref(stream) then finds this one, never the header's declaration, which
// argument-dependent lookup would add for a function. Call one only once `pulse_library().failure()` is
// empty. The library stays loaded to the end: its threads and callbacks may outlive any one use.
#pragma once
#include <dlfcn.h>

#include <string>

namespace velmoran {

// What opening the library gave: why it can't be used, or nothing.
struct LoadedLibrary {
    void* handle = nullptr;
    std::string failure;
};

inline LoadedLibrary open_library(const char* file) {
    LoadedLibrary out;
    out.handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!out.handle) out.failure = std::string("the library ") + file + " isn't installed";
    return out;
}

}  // namespace velmoran

#define VELMORAN_LOADED_LATER_MEMBER(name) decltype(&::name) name = nullptr;
#define VELMORAN_LOADED_LATER_FIND(name)                                             \
    table.name = reinterpret_cast<decltype(&::name)>(::dlsym(opened.handle, #name)); \
    if (!table.name && opened.failure.empty())                                       \
        opened.failure = std::string("the library ") + file + " has no " #name;
#define VELMORAN_LOADED_LATER_CALL(name)               \
    struct name##_call {                               \
        template <class... Args>                       \
        auto operator()(Args... args) const {          \
            return loaded_later_table().name(args...); \
        }                                              \
    };                                                 \
    constexpr name##_call name{};

#define VELMORAN_LOADED_LATER(getter, file_name, CALLS)                        \
    struct LoadedLaterTable {                                                  \
        CALLS(VELMORAN_LOADED_LATER_MEMBER)                                    \
        std::string failure;                                                   \
    };                                                                         \
    const LoadedLaterTable& loaded_later_table() {                             \
        static const LoadedLaterTable loaded = [] {                            \
            const char* file = file_name;                                      \
            LoadedLaterTable table;                                            \
            ::velmoran::LoadedLibrary opened = ::velmoran::open_library(file); \
            if (opened.handle) {                                               \
                CALLS(VELMORAN_LOADED_LATER_FIND)                              \
            }                                                                  \
            if (!opened.failure.empty()) {                                     \
                table = LoadedLaterTable{};                                    \
                table.failure = std::move(opened.failure);                     \
            }                                                                  \
            return table;                                                      \
        }();                                                                   \
        return loaded;                                                         \
    }                                                                          \
    const LoadedLaterTable& getter() {                                         \
        return loaded_later_table();                                           \
    }                                                                          \
    CALLS(VELMORAN_LOADED_LATER_CALL)
