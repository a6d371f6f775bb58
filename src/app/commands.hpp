#pragma once
// The window commands that link the computer and move the workspace. The window shell's bridge
// decodes their arguments and calls them; each runs as a task of the asynchronous runtime except
// device_disconnect, which is quick and may run on any thread.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/settings.hpp"
#include "base/result.hpp"
#include "link/hub.hpp"
#include "link/ws.hpp"
#include "serve/host.hpp"

namespace korvo {

// The program's window commands, in the order in which the web origin's grant names them.
inline constexpr std::array<std::string_view, 19> window_commands = {
    "device_resume",   "device_connect", "device_disconnect", "desktop_state",         "desktop_activity",
    "settings_get",    "settings_set",   "workspace_move",    "open_workspace",        "preview_open",
    "preview_embed",   "update_check",   "update_install",    "app_about",             "screen_permission_get",
    "screen_permission_open", "desktop_notify", "app_restart", "retry_connect",
};

// The shared objects the commands work with; the start-up fills it once.
struct Shared {
    std::shared_ptr<ws::AppState> state;
    // What every connection start needs; its credential store is the program's keychain and its
    // workspace root comes from `settings`.
    ws::Deps link;
    std::shared_ptr<settings::Store> settings;
    std::shared_ptr<host::Host> host;
    // Stops every daemon of every application folder; when empty, the host's daemon table is
    // shut down.
    std::function<void()> stop_daemons;
    // The computer's name for a registration.
    std::function<std::string()> device_name;
};

// Starts the connection on `link` on the blocking pool: it creates the workspace root and kills
// what an earlier run left there before it returns.
boost::asio::awaitable<Result<void>> start_link(const Shared& app, ws::Link link);

// Links with the stored credential of the user, restarting the connection only when it differs
// from the current link; without a credential, answers what registering needs.
boost::asio::awaitable<Reply> device_resume(std::uint64_t user_id, const Shared& app);

// Stores the credential, then always restarts the connection with it.
boost::asio::awaitable<Reply> device_connect(std::uint64_t user_id, std::string device_id,
                                             std::string device_token, const Shared& app);

// Stops the running connection and forgets the link; the stored credential stays.
Reply device_disconnect(const Shared& app);

// Moves the workspace root to `path` while no request and no job can touch it, stores the new
// root and restarts the connection on it when the computer is linked.
boost::asio::awaitable<Reply> workspace_move(std::string path, const Shared& app);

}  // namespace korvo
