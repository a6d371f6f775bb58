// The workspace move as a window command.

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/settings.hpp"
#include "base/async.hpp"
#include "exec/jobs.hpp"
#include "exec/paths.hpp"
#include "link/gate.hpp"

namespace korvo {

boost::asio::awaitable<Reply> workspace_move(std::string path, const Shared& app) {
    // Refused before anything stops: a relative path would move the workspace under whatever
    // folder the program runs in, and be stored as a root that a later start finds elsewhere.
    if (auto valid = settings::check_root(path); !valid) co_return fail(valid.error());
    const std::filesystem::path to = path;

    // The file work runs on the blocking pool while the gate is closed; the closed gate comes
    // back to this task, which opens it again on every way out below.
    // Named first: GCC 12 destroys a temporary inside a co_await operand twice
    // (https://gcc.gnu.org/bugzilla/show_bug.cgi?id=101367).
    struct Done {
        gate::Closed closed;
        std::filesystem::path from;
        settings::Moved moved;
    };
    auto step = [&app, to]() -> Result<Done> {
        auto closed = app.host->begin_move();
        if (!closed) return fail("WORKSPACE_BUSY");
        // Read with the gate closed: a move that finished meanwhile has changed it.
        const std::filesystem::path from = app.settings->get().workspace_root;
        if (app.stop_daemons) {
            app.stop_daemons();
        } else {
            app.host->daemons.shutdown();
        }
        auto done = settings::move_workspace(from, to);
        if (!done) return fail(settings::to_text(done.error()));
        return Done{std::move(*closed), from, std::move(*done)};
    };
    auto moved = co_await async::blocking(std::move(step));
    if (!moved) co_return fail(moved.error());
    if (!*moved) co_return fail(moved->error());
    Done finished = std::move(**moved);
    gate::Closed closed = std::move(finished.closed);

    Result<settings::Settings> stored = app.settings->set_workspace_root(path);
    if (!stored) co_return fail(stored.error());
    app.link.hub->set_root(to);
    if (finished.moved.left_behind) {
        // The workspace is whole at its new place; the user learns what is left at the old one.
        // The reason comes first: a long path is what the log's 120 characters cut.
        app.link.hub->activity("warn", "workspace_move",
                               fmt::format("旧工作区没有删干净({}): {}", *finished.moved.left_behind,
                                           paths::slash(finished.from)));
    }
    // Without a thread for it, the next periodic rescan shows the new root's folders.
    (void)async::pool().submit([hub = app.link.hub, jobs = app.host->jobs] { hub->rescan(state::view_of(jobs)); });

    if (auto linked = app.state->linked()) {
        ws::Link link = *linked;
        Result<void> started = co_await start_link(app, link);
        if (!started) co_return fail(started.error());
    }
    // The gate opens when `closed` goes out of scope, after the new connection has started.
    nlohmann::json done = nullptr;
    co_return done;
}

}  // namespace korvo
