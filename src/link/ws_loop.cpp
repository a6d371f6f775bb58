// The link state and the connection loop: back-off, standby after a 4409 close, and unlinking
// when the platform refuses the token.

#include "link/ws.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "link/device.hpp"

namespace korvo::ws {

namespace {

[[noreturn]] void stop_program(std::string_view why) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(why.size()), why.data());
    std::abort();
}

bool stopped(const StopFlag& stop) { return stop->is_set(); }

asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// The platform refused the token: forget the stored credential when it is still the one this
// loop dialled with, then clear the link and tell the windows, unless a newer start took over.
asio::awaitable<void> unlink(const Deps& deps, const std::shared_ptr<AppState>& state,
                             const Link& link, const StopFlag& stop) {
    auto creds = deps.credentials;
    if (creds) {
        auto forget_if_same = [creds, origin = deps.api_origin, link] {
            auto cred = device::load(*creds, origin, link.user_id);
            if (cred && cred->device_id == link.device_id &&
                cred->device_token == link.device_token) {
                device::forget(*creds, origin, link.user_id);
            }
        };
        (void)co_await async::blocking(std::move(forget_if_same));
    }
    if (stopped(stop)) co_return;
    state->set_linked(std::nullopt);
    if (deps.events) {
        try {
            deps.events->emit("desktop://unlinked", nullptr);
        } catch (const std::exception&) {
            // A window that cannot be told is not the loop's concern.
        }
    }
}

}  // namespace

void Stop::set() {
    set_.store(true, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    if (wake_) std::exchange(wake_, nullptr)();
}

void Stop::on_set(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    // Checked under the lock: a set() that comes first finds no waker, so the check must see it.
    if (is_set()) {
        wake();
        return;
    }
    wake_ = std::move(wake);
}

void Stop::clear_waker() {
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
}

StopFlag ConnectionSlot::begin() {
    auto fresh = std::make_shared<Stop>();
    StopFlag old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(flag_, fresh);
    }
    // Set outside the slot's mutex: the old loop's waker takes the flag's own lock.
    if (old) old->set();
    return fresh;
}

void ConnectionSlot::end() {
    StopFlag old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(flag_);
        flag_.reset();
    }
    if (old) old->set();
}

std::optional<Link> AppState::linked() const {
    std::lock_guard lock(linked_mutex_);
    return linked_;
}

void AppState::set_linked(std::optional<Link> link) {
    std::lock_guard lock(linked_mutex_);
    linked_ = std::move(link);
}

asio::awaitable<void> connection_loop(Deps deps, std::shared_ptr<AppState> state, Link link,
                                      std::string base, std::filesystem::path root,
                                      StopFlag stop) {
    const Timing& timing = deps.timing;
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep = timer_sleep;
    if (deps.sleep) sleep = deps.sleep;
    rpc::Context ctx{.hub = deps.hub,
                     .handle = deps.handle,
                     .quick = deps.quick,
                     .tunnels = deps.tunnels,
                     .root = root,
                     .tasks = deps.executor};
    unsigned backoff = 1;
    bool standby = false;
    for (;;) {
        if (stopped(stop)) co_return;
        const auto started = std::chrono::steady_clock::now();
        AttemptEnd end = co_await run(base, link.device_token, standby, ctx, stop, timing);

        if (std::holds_alternative<Unlinked>(end)) {
            co_await unlink(deps, state, link, stop);
            co_return;
        }
        if (auto* closed = std::get_if<Closed>(&end); closed && closed->replaced && !stopped(stop)) {
            if (!standby) {
                deps.hub->activity("warn", "ws_replaced",
                                   "这台电脑上还开着另一个柯沃岚, 平台连接已交给它; 它关掉后这里自动接回");
            }
            deps.hub->set_replaced(true);
            standby = true;
            co_await sleep(timing.standby);
            continue;
        }
        if (auto* failed = std::get_if<Failed>(&end)) {
            deps.hub->activity("warn", "ws_error", failed->text);
        }

        standby = false;
        const auto lasted = std::chrono::steady_clock::now() - started;
        backoff = lasted >= timing.long_attempt ? 1 : std::min(2 * backoff, timing.backoff_cap);
        if (stopped(stop)) co_return;
        co_await sleep(backoff * timing.backoff_unit);
    }
}

Result<void> start_connection(Link link, const Deps& deps, const std::shared_ptr<AppState>& state) {
    std::filesystem::path root = deps.workspace_root ? deps.workspace_root() : std::filesystem::path();
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return fail(ec.message());

    std::string base = web::ws_base(deps.api_origin);
    StopFlag stop = state->connection.begin();
    state->set_linked(link);
    if (deps.reap_orphans) deps.reap_orphans(root);
    if (deps.tunnels) deps.tunnels->set_endpoint(base, link.device_token);
    deps.hub->set_replaced(false);

    // The strand keeps every operation on the loop's socket on one logical thread.
    auto strand = asio::make_strand(deps.executor);
    asio::co_spawn(strand,
                   connection_loop(deps, state, std::move(link), std::move(base), std::move(root),
                                   std::move(stop)),
                   asio::detached);
    return {};
}

}  // namespace korvo::ws

namespace korvo::web {

std::string ws_base(std::string_view api_origin) {
    auto parsed = boost::urls::parse_absolute_uri(api_origin);
    if (!parsed) korvo::ws::stop_program("KORVO_API_ORIGIN 不是合法地址");
    boost::urls::url u(*parsed);
    if (u.scheme() != "http" && u.scheme() != "https")
        korvo::ws::stop_program("http(s) 地址可换成 ws(s)");
    u.set_scheme(u.scheme() == "https" ? "wss" : "ws");
    u.set_path("/api/v1");
    u.remove_query();
    u.remove_fragment();
    return std::string(u.buffer());
}

}  // namespace korvo::web
