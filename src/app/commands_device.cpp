// The linking commands.

#include <string_view>

#include "app/commands.hpp"
#include "base/async.hpp"
#include "link/device.hpp"
#include "link/machine.hpp"

namespace korvo {

namespace {

ws::Link link_of(std::uint64_t user_id, const device::DeviceCredential& cred) {
    return ws::Link{.device_id = cred.device_id, .device_token = cred.device_token, .user_id = user_id};
}

// Starts the connection on the blocking pool: it creates the workspace root and kills what an
// earlier run left there before it returns.
boost::asio::awaitable<Result<void>> start(const Shared& app, ws::Link link) {
    auto done = co_await async::blocking([&app, link = std::move(link)]() mutable {
        return ws::start_connection(std::move(link), app.link, app.state);
    });
    if (!done) co_return fail(done.error());
    co_return *done;
}

}  // namespace

boost::asio::awaitable<Reply> device_resume(std::uint64_t user_id, const Shared& app) {
    auto creds = app.link.credentials;
    std::string origin = app.link.api_origin;
    auto cred = co_await async::blocking(
        [creds, origin, user_id] { return device::load(*creds, origin, user_id); });
    if (!cred) co_return fail(cred.error());
    if (!*cred) {
        std::string name = app.device_name ? app.device_name() : machine::device_name();
        co_return device::to_json(
            device::Registration{.device_name = std::move(name), .platform = std::string(machine::kOs)});
    }
    const ws::Link wanted = link_of(user_id, **cred);
    // The link is copied out under its own lock; the connection start takes it again.
    if (app.state->linked() == wanted) co_return device::to_json(device::Linked{wanted.device_id});
    if (auto started = co_await start(app, wanted); !started) co_return fail(started.error());
    co_return device::to_json(device::Linked{wanted.device_id});
}

boost::asio::awaitable<Reply> device_connect(std::uint64_t user_id, std::string device_id,
                                             std::string device_token, const Shared& app) {
    auto creds = app.link.credentials;
    std::string origin = app.link.api_origin;
    device::DeviceCredential cred{std::move(device_id), std::move(device_token)};
    auto saved = co_await async::blocking(
        [creds, origin, user_id, cred] { return device::save(*creds, origin, user_id, cred); });
    if (!saved) co_return fail(saved.error());
    if (!*saved) co_return fail(saved->error());
    if (auto started = co_await start(app, link_of(user_id, cred)); !started)
        co_return fail(started.error());
    co_return nullptr;
}

Reply device_disconnect(const Shared& app) {
    app.state->connection.end();
    app.state->set_linked(std::nullopt);
    return nullptr;
}

}  // namespace korvo
