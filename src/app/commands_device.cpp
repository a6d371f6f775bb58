// The linking commands.

#include <string_view>

#include "app/commands.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "link/device.hpp"
#include "link/machine.hpp"

namespace korvo {

namespace {

ws::Link link_of(std::uint64_t user_id, const device::DeviceCredential& cred) {
    return ws::Link{.device_id = cred.device_id, .device_token = cred.device_token, .user_id = user_id};
}

}  // namespace

boost::asio::awaitable<Result<void>> start_link(const Shared& app, ws::Link link) {
    // Lambdas handed to blocking() are named first: GCC 12 destroys a temporary inside a
    // co_await operand twice (https://gcc.gnu.org/bugzilla/show_bug.cgi?id=101367).
    auto fn = [&app, link = std::move(link)]() mutable {
        return ws::start_connection(std::move(link), app.link, app.state);
    };
    auto done = co_await async::blocking(std::move(fn));
    if (!done) co_return fail(done.error());
    co_return *done;
}

boost::asio::awaitable<Reply> device_resume(std::uint64_t user_id, const Shared& app) {
    auto creds = app.link.credentials;
    std::string origin = app.link.api_origin;
    auto fn = [creds, origin, user_id] { return device::load(*creds, origin, user_id); };
    auto cred = co_await async::blocking(std::move(fn));
    if (!cred) co_return fail(cred.error());
    // GCC 12 mishandles temporaries inside co_return and conditional expressions in coroutines
    // (destroying some twice), so every value here is a named local.
    if (!*cred) {
        device::Registration registration;
        if (app.device_name) {
            registration.device_name = app.device_name();
        } else {
            registration.device_name = machine::device_name();
        }
        registration.platform = machine::kOs;
        json::Value reply = device::to_json(registration);
        co_return reply;
    }
    const ws::Link wanted = link_of(user_id, **cred);
    device::Linked linked{wanted.device_id};
    json::Value reply = device::to_json(linked);
    // The link is copied out under its own lock; the connection start takes it again.
    const std::optional<ws::Link> current = app.state->linked();
    if (current == wanted) co_return reply;
    Result<void> started = co_await start_link(app, wanted);
    if (!started) co_return fail(started.error());
    co_return reply;
}

boost::asio::awaitable<Reply> device_connect(std::uint64_t user_id, std::string device_id,
                                             std::string device_token, const Shared& app) {
    auto creds = app.link.credentials;
    std::string origin = app.link.api_origin;
    device::DeviceCredential cred{std::move(device_id), std::move(device_token)};
    auto fn = [creds, origin, user_id, cred] { return device::save(*creds, origin, user_id, cred); };
    auto saved = co_await async::blocking(std::move(fn));
    if (!saved) co_return fail(saved.error());
    if (!*saved) co_return fail(saved->error());
    const ws::Link link = link_of(user_id, cred);
    Result<void> started = co_await start_link(app, link);
    if (!started) co_return fail(started.error());
    json::Value done = nullptr;
    co_return done;
}

Reply device_disconnect(const Shared& app) {
    app.state->connection.end();
    app.state->set_linked(std::nullopt);
    return nullptr;
}

}  // namespace korvo
