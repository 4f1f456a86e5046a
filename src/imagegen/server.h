// server.h: the image server: sd-server of an installed backend, started for one model's files on a
// loopback port, waited for until it says it listens and answers its capabilities, and recorded in the
// engine's slot. Only one runs: every start first stops the one that runs.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "framework/runtime.h"
#include "imagegen/engine.h"
#include "json/record.h"
#include "runtime/model_folders.h"

namespace velmoran::imagegen {

// At most this many files make one model.
inline constexpr std::size_t kMaxModelFiles = 8;

struct ModelFile {
    std::string role;  // "diffusion", "vae", ...: which server flag the file's path follows
    std::string name;  // the file's name inside the model's folder
};

struct StartImageServer {
    std::string model_id;
    std::string backend;
    std::vector<ModelFile> files;  // in the order their flags are passed
    bool vae_on_cpu = false;
};

// The server flag of a role; none for a role outside the table (compared exactly).
std::optional<std::string_view> role_flag(std::string_view role);

// The checks (installed backend, the files' number and roles, each file found), then the running
// server stopped, the new one spawned with its log, the wait until it is ready, and the record stored.
// A failed check leaves a running server as it is; a failure after them leaves none of this start's.
boost::asio::awaitable<Result<void>> start_image_server(ImageEngine& engine, framework::Runtime& threads,
                                                        const models::ModelDirs& dirs,
                                                        StartImageServer request);

}  // namespace velmoran::imagegen

template <>
struct velmoran::json::Describe<velmoran::imagegen::ModelFile> {
    using T = velmoran::imagegen::ModelFile;
    static constexpr auto record =
        json::record<T>("ModelFile", json::field("role", &T::role), json::field("name", &T::name));
};

template <>
struct velmoran::json::Describe<velmoran::imagegen::StartImageServer> {
    using T = velmoran::imagegen::StartImageServer;
    static constexpr auto record = json::record<T>(
        "StartImageServer", json::field("modelId", &T::model_id), json::field("backend", &T::backend),
        json::field("files", &T::files), json::defaulted("vaeOnCpu", &T::vae_on_cpu));
};
