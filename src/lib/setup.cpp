#include "lib/setup.h"

#include <memory>
#include <system_error>
#include <thread>

#include "account/account.h"
#include "account/sign_in.h"
#include "base/thread_entry.h"
#include "cloud/connections.h"
#include "commands/apps.h"
#include "commands/attachments.h"
#include "commands/bridge.h"
#include "commands/data_files.h"
#include "commands/documents.h"
#include "commands/imagegen.h"
#include "commands/local_api.h"
#include "commands/speech.h"
#include "commands/models.h"
#include "commands/page_reader.h"
#include "commands/runtime.h"
#include "commands/table.h"
#include "connectors/sessions.h"
#include "connectors/state.h"
#include "data/docs/pdf.h"
#include "data/store/store.h"
#include "gate/gate.h"
#include "http/client.h"
#include "lib/deep_link.h"
#include "lib/identity.h"
#include "lib/single_instance.h"
#include "lib/startup.h"
#include "log/log.h"
#include "projects/copy.h"
#include "projects/terminals.h"
#include "relay/cancel_registry.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "updates/feedback.h"
#include "web/fetch.h"
#include "web/settings.h"

namespace velmoran::lib {

namespace {

// The cloud connections, read from the main store before the store is handed over. A client that
// can't be built ends start-up.
Result<void> manage_cloud(framework::App& app, store::Db& db, const std::optional<ProviderNetwork>& network) {
    cloud::CloudOptions options;
    if (network) {
        options.client.extra_ca_pem = network->extra_ca_pem;
        // A proxy connects by name and would pass the fakes by.
        options.client.use_system_proxy = false;
        options.pins = network->pins;
        options.token_exchange.pins = network->pins;
    }
    options.website = account::website_for(app.state<account::Website>(), app.paths().app_id);
    options.clock = &app.clock();
    app.manage(TRY(cloud::load_connections(db, std::move(options))));
    return {};
}

// The test flavour's pinned hosts and certificate reach the account website's calls as they reach the
// cloud clients. A Website the app manages already (a test's) stays; this one gets a client of its own,
// since the run's shared one was made without the test CA.
void manage_test_website(framework::App& app, const std::optional<ProviderNetwork>& network) {
    if (!network || app.state<account::Website>()) return;
    auto site = account::website_for(nullptr, app.paths().app_id);
    site.pins = network->pins;
    site.extra_ca_pem = network->extra_ca_pem;
    site.clients = std::make_shared<account::ClientSlot>();
    app.manage(std::make_shared<account::Website>(std::move(site)));
}

// The data folder and the main store; every later state that reads settings needs the store.
Result<void> open_main_store(framework::App& app, const std::optional<ProviderNetwork>& network) {
    const auto& folder = app.paths().data_dir;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("could not create the data folder {}: {}", folder.string(), ec.message());
    auto connection = store::open_database(folder / store::kFileName);
    if (!connection) return fail(connection.error().wrapped("could not open the main store"));
    auto db = std::make_shared<store::Db>(std::move(*connection), app.clock());
    app.manage(web::load_settings(*db));
    manage_test_website(app, network);
    TRY(manage_cloud(app, *db, network));
    app.manage(std::move(db));
    return {};
}

}  // namespace

Result<std::shared_ptr<data::store::DataStore>> open_data_store(std::filesystem::path path,
                                                                const framework::Clock& clock) {
    auto connection = TRY(data::store::DataStore::open(path));
    return std::make_shared<data::store::DataStore>(std::move(path), std::move(connection), clock);
}

namespace {

// Everything after the shell, in start-up order.
Result<void> start_after_shell(framework::App& app, const SetupOptions& options) {
    // Test copies left by an earlier run go, on a thread nobody waits for; copies this process makes
    // meanwhile are passed over.
    if (!options.headless_tool)
        if (auto copies = project_copy::test_copies_dir(app.paths().data_dir))
            std::thread([folder = std::move(*copies)] {
                velmoran::threads::enter(nullptr);
                project_copy::sweep_test_copies(folder, std::nullopt);
            }).detach();
    TRY(open_main_store(app, options.provider_network));
    auto fetch = TRY(web::make_web_fetch(app.runtime(), app.paths().app_id, options.web_resolver));
    // The hidden page reader's proxy, started when the reader first asks for it; it looks names up as
    // the web fetch does.
    app.manage(std::make_shared<gate::Gate>(app.runtime(), gate::Settings{fetch->resolver}));
    app.manage(std::move(fetch));
    // The data store fails start-up as the main store does: the data commands have nothing to run on.
    auto data_store = open_data_store(app.paths().data_dir / data::store::kFileName, app.clock());
    if (!data_store) return fail(data_store.error().wrapped("could not open the data store"));
    app.manage(std::move(*data_store));
    app.manage(std::make_shared<commands::data::PendingFiles>(app.clock()));
    commands::models::start_model_dirs(app);
    commands::models::start_downloads(app);
    // The test flavour's pinned hosts and its certificate reach the runtime's clients too: engine
    // archives, model files and headers then come from the fakes as the cloud clients' answers do.
    std::shared_ptr<const runtime::Options> runtime_options = options.runtime;
    if (!runtime_options && options.provider_network) {
        auto pinned = runtime::Options::built_in(app.paths().resource_dir);
        pinned.pins = options.provider_network->pins;
        pinned.extra_ca_pem = options.provider_network->extra_ca_pem;
        runtime_options = std::make_shared<const runtime::Options>(std::move(pinned));
    }
    TRY(commands::runtime::start_runtime(app, runtime_options.get(), !options.headless_tool));
    TRY(commands::imagegen::start_image_engine(app, options.image_server_waits));
    commands::documents::start_documents(app);
    commands::attachments::start_attachments(app);
    // Long requests still running at exit are stopped while the runtime runs: their waits would
    // otherwise stay in the registry, holding tasks past the runtime they resume on.
    auto cancels = std::make_shared<CancelRegistry>(app.clock());
    app.runtime().at_stop([weak = std::weak_ptr(cancels)] {
        if (auto held = weak.lock()) held->stop_all();
    });
    app.manage(std::move(cancels));
    commands::apps::start_apps_and_watchers(app);
    app.manage(std::make_shared<project_term::Terminals>());
    // One page reading at a time in the hidden reader, in the order they asked.
    app.manage(std::make_shared<commands::browser::PageReaderLock>());
    app.manage(std::make_shared<account::LoginWait>([] { focus_main_window(); }));
    commands::bridge::start_bridge(app, !options.headless_tool, options.bridge_limits);
    commands::local_api::start_local_api(app, options.local_api_waits, options.local_api_keys);
    // Local MCP programs end while the runtime still runs: their pipes are bound to it, and a session
    // left to the state's own end would close them after the runtime has gone.
    auto connectors = std::make_shared<connectors::Connectors>();
    connectors::WindowHooks window;
    window.focus_main_window = [] { focus_main_window(); };
    window.app_short_name = short_name_for(app.paths().app_id);
    connectors->set_window(std::move(window));
    // The test flavour's pinned hosts and certificate reach the connectors' servers and sign-ins too.
    if (options.provider_network)
        connectors->use_network({options.provider_network->pins, options.provider_network->extra_ca_pem});
    app.runtime().at_stop([weak = std::weak_ptr(connectors)] {
        if (auto held = weak.lock()) connectors::shutdown(*held);
    });
    app.manage(std::move(connectors));
    // PDF text comes from a helper shipped in the resource folder.
    if (const auto& resources = app.paths().resource_dir) {
        auto settings = data::docs::pdf_reader_settings();
        settings.helper = *resources / data::docs::kPdfHelperName;
        data::docs::set_pdf_reader_settings(std::move(settings));
    }
    // Requests still running when the app ends end while the runtime still runs, which their waiters
    // resume on: a driver thread finishing one later would tell a waiter on a runtime that has gone.
    // The last of the stop hooks, after those that may still send something.
    app.runtime().at_stop(http::stop_all_transfers);
    // The last of the managed states; without a resource folder there is no built-in model.
    std::filesystem::path builtin_speech_model;
    if (const auto& resources = app.paths().resource_dir)
        builtin_speech_model = builtin_speech_model_path(*resources);
    commands::speech::start_speech(app, std::move(builtin_speech_model));
    app.set_command_handler(dispatch_command);
    return {};
}

}  // namespace

Result<void> setup(framework::App& app, const SetupOptions& options) {
    // The managed states are registered here in start-up order. Where the clean-ups of a full start
    // run, `options.headless_tool` skips them.
    TRY(start_shell(app, !options.headless_tool));
    auto started = start_after_shell(app, options);
    // A start that fails once the crash recording is in place leaves its reason, as a crash would.
    if (!started) feedback::record_crash(started.error().message);
    return started;
}

bool instance_running(const framework::Paths& paths) {
    auto lock = lock_instance(paths.data_dir, paths.app_id);
    return lock && !*lock;
}

void relay_menu_click(framework::App& app, std::string_view item_id) {
    (void)app.emit("app-menu", item_id);
}

std::filesystem::path builtin_speech_model_path(std::filesystem::path folder) {
    folder /= "speech";
    folder /= "ggml-base-q5_1.bin";
    return folder;
}

}  // namespace velmoran::lib
