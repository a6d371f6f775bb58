// The workspace move as a window command.

#include "app/commands.hpp"
#include "base/async.hpp"
#include "exec/jobs.hpp"
#include "link/gate.hpp"

namespace korvo {

boost::asio::awaitable<Reply> workspace_move(std::string path, const Shared& app) {
    const std::filesystem::path to = path;

    // The file work runs on the blocking pool while the gate is closed; the closed gate comes
    // back to this task, which opens it again on every way out below.
    // Named first: GCC 12 destroys a temporary inside a co_await operand twice
    // (https://gcc.gnu.org/bugzilla/show_bug.cgi?id=101367).
    auto step = [&app, to]() -> Result<gate::Closed> {
        auto closed = app.host->begin_move();
        if (!closed) return fail("WORKSPACE_BUSY");
        // Read with the gate closed: a move that finished meanwhile has changed it.
        const std::filesystem::path from = app.settings->get().workspace_root;
        if (app.stop_daemons) {
            app.stop_daemons();
        } else {
            app.host->daemons.shutdown();
        }
        if (auto done = settings::move_workspace(from, to); !done) {
            return fail(settings::to_text(done.error()));
        }
        return std::move(*closed);
    };
    auto moved = co_await async::blocking(std::move(step));
    if (!moved) co_return fail(moved.error());
    if (!*moved) co_return fail(moved->error());
    gate::Closed closed = std::move(**moved);

    Result<settings::Settings> stored = app.settings->set_workspace_root(path);
    if (!stored) co_return fail(stored.error());
    app.link.hub->set_root(to);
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
