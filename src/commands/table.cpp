/*
 * Joins the command arrays of all the areas into one table at compile time and sends each call
 * through it. Beside the table stands a catalogue written by hand, with the name and kind of each
 * command. The build stops if a command in the table is missing from the catalogue or has another
 * kind there; a catalogue row without a command doesn't stop it. Calls are dispatched from the
 * table, while lookups of a kind by name use a binary search in the catalogue, which is why its
 * rows must stay sorted. Both are constants, so nothing here changes at run time.
 */
#include "commands/table.h"

#include <algorithm>
#include <array>

#include "commands/account.h"
#include "commands/account_pages.h"
#include "commands/apps.h"
#include "commands/bridge.h"
#include "commands/browser_pane.h"
#include "commands/cloud.h"
#include "commands/connectors.h"
#include "commands/conversations.h"
#include "commands/data.h"
#include "commands/data_files.h"
#include "commands/attachments.h"
#include "commands/documents.h"
#include "commands/feedback.h"
#include "commands/git.h"
#include "commands/imagegen.h"
#include "commands/local.h"
#include "commands/local_api.h"
#include "commands/models.h"
#include "commands/browser_actions.h"
#include "commands/page_reader.h"
#include "commands/projects.h"
#include "commands/runs.h"
#include "commands/runtime.h"
#include "commands/speech.h"
#include "commands/updates.h"
#include "commands/web.h"

namespace velmoran::lib {

using commands::CommandEntry;
using commands::CommandTable;
using commands::Kind;

namespace {

// Every command the frontend calls, and how it runs: synchronous ones answer on the IPC thread before it
// takes the next call, so none of them may wait for anything a later call would bring; the rest run as
// tasks. Sorted by name.
constexpr std::array<CatalogueEntry, 189> kCatalogue{{
    {"account_cancel_login", Kind::Sync},
    {"account_config", Kind::Task},
    {"account_get_status", Kind::Task},
    {"account_has_token", Kind::Sync},
    {"account_hosted_image", Kind::Task},
    {"account_hosted_status", Kind::Task},
    {"account_open_devices", Kind::Sync},
    {"account_open_page", Kind::Sync},
    {"account_sign_out", Kind::Task},
    {"account_start_login", Kind::Task},
    {"account_submit_login_code", Kind::Task},
    {"attachment_file", Kind::Task},
    {"attachments_from_phone", Kind::Task},
    {"attachments_pick", Kind::Task},
    {"bridge_enable", Kind::Sync},
    {"bridge_end", Kind::Sync},
    {"bridge_send", Kind::Sync},
    {"browser_click", Kind::Task},
    {"browser_hide", Kind::Task},
    {"browser_history", Kind::Task},
    {"browser_media", Kind::Task},
    {"browser_navigate", Kind::Task},
    {"browser_read", Kind::Task},
    {"browser_scroll", Kind::Task},
    {"browser_show", Kind::Task},
    {"browser_type", Kind::Task},
    {"chat_files_delete", Kind::Task},
    {"cloud_chat", Kind::Task},
    {"cloud_chat_cancel", Kind::Sync},
    {"cloud_connection_delete", Kind::Sync},
    {"cloud_connection_save", Kind::Task},
    {"cloud_connections", Kind::Sync},
    {"cloud_models", Kind::Task},
    {"connector_add_custom", Kind::Sync},
    {"connector_add_local", Kind::Sync},
    {"connector_allow_risky", Kind::Sync},
    {"connector_call", Kind::Task},
    {"connector_call_cancel", Kind::Sync},
    {"connector_cancel_connect", Kind::Sync},
    {"connector_cancel_local", Kind::Sync},
    {"connector_connect", Kind::Task},
    {"connector_connect_token", Kind::Task},
    {"connector_disconnect", Kind::Task},
    {"connector_names", Kind::Task},
    {"connector_probe", Kind::Task},
    {"connector_probe_local", Kind::Task},
    {"connector_rename", Kind::Sync},
    {"connector_set_read_only", Kind::Sync},
    {"connector_set_tools_off", Kind::Sync},
    {"connector_sign_in", Kind::Task},
    {"connector_tools", Kind::Task},
    {"connectors_list", Kind::Sync},
    {"conversation_delete", Kind::Sync},
    {"conversation_messages", Kind::Sync},
    {"conversation_rename", Kind::Sync},
    {"conversation_save_message", Kind::Sync},
    {"conversations_list", Kind::Sync},
    {"data_chat_get", Kind::Task},
    {"data_chat_prune", Kind::Task},
    {"data_chat_set", Kind::Task},
    {"data_delete", Kind::Task},
    {"data_delete_document", Kind::Task},
    {"data_delete_table", Kind::Task},
    {"data_describe_column", Kind::Task},
    {"data_document_pin", Kind::Task},
    {"data_document_text", Kind::Task},
    {"data_image", Kind::Task},
    {"data_import", Kind::Task},
    {"data_list", Kind::Task},
    {"data_local_only", Kind::Task},
    {"data_model_delete", Kind::Task},
    {"data_model_save", Kind::Task},
    {"data_note_add", Kind::Task},
    {"data_note_delete", Kind::Task},
    {"data_note_update", Kind::Task},
    {"data_pending_forget", Kind::Sync},
    {"data_pick", Kind::Task},
    {"data_preview_attachment", Kind::Task},
    {"data_query", Kind::Task},
    {"data_read_document", Kind::Task},
    {"data_rename", Kind::Task},
    {"data_search", Kind::Task},
    {"document_file", Kind::Task},
    {"document_open", Kind::Sync},
    {"document_reveal", Kind::Sync},
    {"document_save", Kind::Task},
    {"document_size", Kind::Sync},
    {"document_store", Kind::Task},
    {"feedback_forget_crash", Kind::Task},
    {"feedback_log_error", Kind::Sync},
    {"feedback_logs", Kind::Task},
    {"feedback_pending_crash", Kind::Task},
    {"feedback_send", Kind::Task},
    {"hardware_probe", Kind::Task},
    {"hf_gguf_header", Kind::Task},
    {"image_add", Kind::Task},
    {"image_engine_ensure", Kind::Task},
    {"image_file", Kind::Task},
    {"image_generate", Kind::Task},
    {"image_replace", Kind::Task},
    {"image_save", Kind::Task},
    {"image_server_running", Kind::Task},
    {"image_server_start", Kind::Task},
    {"image_server_stop", Kind::Task},
    {"keychain_notice", Kind::Sync},
    {"linux_update_download", Kind::Task},
    {"linux_update_install", Kind::Task},
    {"local_api_end", Kind::Sync},
    {"local_api_key", Kind::Sync},
    {"local_api_log", Kind::Sync},
    {"local_api_log_clear", Kind::Sync},
    {"local_api_send", Kind::Sync},
    {"local_api_start", Kind::Task},
    {"local_api_stop", Kind::Sync},
    {"local_chat", Kind::Task},
    {"local_chat_cancel", Kind::Sync},
    {"mac_update_download", Kind::Task},
    {"mac_update_install", Kind::Task},
    {"memory_add", Kind::Sync},
    {"memory_clear", Kind::Sync},
    {"memory_delete", Kind::Sync},
    {"memory_enabled", Kind::Sync},
    {"memory_enabled_set", Kind::Sync},
    {"memory_list", Kind::Sync},
    {"memory_mark_used", Kind::Sync},
    {"memory_search", Kind::Sync},
    {"memory_update", Kind::Sync},
    {"memory_with_cloud", Kind::Sync},
    {"memory_with_cloud_set", Kind::Sync},
    {"mlx_ensure", Kind::Task},
    {"mlx_supported", Kind::Sync},
    {"model_cancel", Kind::Sync},
    {"model_delete", Kind::Task},
    {"model_download", Kind::Sync},
    {"model_pause", Kind::Sync},
    {"model_save_info", Kind::Sync},
    {"models_scan", Kind::Sync},
    {"net_fetch", Kind::Task},
    {"package_update", Kind::Task},
    {"project_app_output", Kind::Sync},
    {"project_app_start", Kind::Task},
    {"project_app_stop", Kind::Sync},
    {"project_apply", Kind::Task},
    {"project_apps", Kind::Sync},
    {"project_create", Kind::Task},
    {"project_find_symbol", Kind::Task},
    {"project_git", Kind::Task},
    {"project_guide", Kind::Task},
    {"project_list", Kind::Task},
    {"project_map", Kind::Task},
    {"project_page_check", Kind::Task},
    {"project_pick", Kind::Task},
    {"project_read", Kind::Task},
    {"project_remove", Kind::Sync},
    {"project_reveal", Kind::Sync},
    {"project_run", Kind::Task},
    {"project_run_cancel", Kind::Sync},
    {"project_run_staged", Kind::Task},
    {"project_search", Kind::Task},
    {"project_stat", Kind::Task},
    {"project_syntax", Kind::Sync},
    {"project_term_close", Kind::Sync},
    {"project_term_open", Kind::Task},
    {"project_term_resize", Kind::Task},
    {"project_term_write", Kind::Sync},
    {"project_terminal", Kind::Task},
    {"project_touch", Kind::Sync},
    {"project_undo", Kind::Task},
    {"project_update", Kind::Sync},
    {"project_watch", Kind::Sync},
    {"projects_list", Kind::Sync},
    {"rendered_page", Kind::Task},
    {"rendered_page_stop", Kind::Sync},
    {"runtime_ensure", Kind::Task},
    {"search_engine_page", Kind::Task},
    {"server_start", Kind::Task},
    {"server_stop", Kind::Task},
    {"servers_list", Kind::Task},
    {"speech_cancel", Kind::Sync},
    {"speech_start", Kind::Task},
    {"speech_status", Kind::Sync},
    {"speech_stop", Kind::Task},
    {"storage_usage", Kind::Task},
    {"video_file", Kind::Task},
    {"video_generate", Kind::Task},
    {"video_save", Kind::Task},
    {"web_settings", Kind::Sync},
    {"web_settings_set", Kind::Sync},
    {"web_token_set", Kind::Sync},
}};

// The declarations of each area are joined here; an area adds its array to this list.
constexpr CommandTable kTable(commands::join(
    commands::conversations::kConversationCommands, commands::account::kAccountPageCommands,
    commands::account::kAccountCommands, commands::cloud::kCloudCommands, commands::runtime::kRuntimeCommands,
    commands::models::kModelCommands, commands::local::kLocalCommands, commands::data::kDataCommands,
    commands::data::kDataFileCommands,
    commands::projects::kProjectCommands, commands::git::kGitCommands, commands::runs::kRunCommands,
    commands::apps::kAppCommands,
    commands::local_api::kLocalApiCommands,
    commands::bridge::kBridgeCommands, commands::documents::kDocumentCommands,
    commands::attachments::kAttachmentCommands,
    commands::web::kWebCommands,
    commands::browser::kBrowserPaneCommands,
    commands::browser::kPageReaderCommands,
    commands::browser::kBrowserActionCommands,
    commands::connectors::kConnectorCommands,
    commands::imagegen::kImageCommands, commands::feedback::kFeedbackCommands,
    commands::desktop::kUpdateCommands, commands::speech::kSpeechCommands));

// Looks for the command's name from the first row on and lets the first match decide. For example,
// project_syntax is declared with sync_command and its row says Kind::Sync, so the answer is true;
// declared with task_command it would find the same row and answer false.
constexpr bool catalogued_with_kind(const CommandEntry& entry) {
    // A plain scan is enough, since it runs in the compiler and costs nothing at run time. It also
    // doesn't depend on the order of the rows, so a row in the wrong place passes this check and
    // only upsets catalogued_kind.
    for (const auto& c : kCatalogue)
        if (c.name == entry.name) return c.kind == entry.kind;
    // A name without a row gives the same answer as a wrong kind, which is why the message of the
    // assertion below names both causes.
    return false;
}

// Goes from the table to the catalogue and not back. A row may therefore be added before its
// command exists, but a command can't be joined into the table before its row is there.
constexpr bool table_agrees_with_catalogue() {
    for (const auto& entry : kTable.entries())
        if (!catalogued_with_kind(entry)) return false;
    return true;
}
// The kind is written in two places on purpose of this check: moving a command between the IPC
// thread and a task takes a change in its area's array and in the catalogue. The message can't say
// which command failed, so look first at the one changed last.
static_assert(table_agrees_with_catalogue(),
              "a command is not in the catalogue, or declared with another kind");

}  // namespace

// Passes on the bool of commands::dispatch unchanged. The catalogue isn't asked here, because the
// assertion has already shown that each command in the table agrees with it.
bool dispatch_command(framework::App& app, framework::Call& call) {
    return commands::dispatch(kTable, app, call);
}

// The span points into a constant that lives as long as the program, so callers may keep it
// without copying the entries.
std::span<const CommandEntry> command_table() {
    return kTable.entries();
}

// The rows come in the catalogue's order, sorted by name. Like the span above, this one stays
// valid for the whole run.
std::span<const CatalogueEntry> command_catalogue() {
    return kCatalogue;
}

// Gives the kind of a command by its exact name, or nullopt for a name that has no row. It reads
// the catalogue, not the table, so a kind found here doesn't prove that a command is there to be
// dispatched.
std::optional<Kind> catalogued_kind(std::string_view name) {
    // Finds the first row whose name isn't less than `name`, in about eight comparisons for 189
    // rows. The order is by character code, where an underscore comes before the small letters:
    // project_app_stop stands before project_apply, and project_term_write before
    // project_terminal. A row placed by another order could make the search miss names that are
    // there.
    auto at = std::lower_bound(kCatalogue.begin(), kCatalogue.end(), name,
                               [](const CatalogueEntry& e, std::string_view n) { return e.name < n; });
    // The end has to be tested first, as a name after web_token_set leaves no row to read. The
    // second test is needed because the search also stops at near misses: "project_app" lands on
    // project_app_output, which differs, so the answer is nullopt.
    if (at == kCatalogue.end() || at->name != name) return std::nullopt;
    return at->kind;
}

}  // namespace velmoran::lib
