// The shared preview state: the acceptor built once per run, and one front per target port.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "exec/jobs.hpp"
#include "preview/previewtls.hpp"
#include "preview/tunnel.hpp"

namespace korvo::previewtls {

PreviewTls::PreviewTls(std::filesystem::path dir, std::shared_ptr<trust::Trust> trust)
    : dir_(std::move(dir)), trust_(std::move(trust)) {}

asio::awaitable<Result<Acceptor>> PreviewTls::acceptor(bool ask) {
    // Held to the end, across the blocking work: concurrent callers wait for the first one and
    // then find its acceptor, so two embeds never issue two certificates or ask twice.
    auto held = co_await acceptor_mutex_.lock();
    if (acceptor_) co_return acceptor_;
    if (declined_ && !ask) co_return fail(std::string(trust::kDeclined));

    // The trust step runs at the first embed of every run, also for a reused certificate; it
    // asks nothing when the certificate is trusted already.
    auto work = [dir = dir_, trust = trust_]() -> Result<Issued> {
        Issued issued = TRY(load_or_issue(dir, std::chrono::system_clock::now()));
        const std::string der = TRY(issued.cert());
        TRY(trust->ensure(der));
        return issued;
    };
    auto done = co_await async::blocking(std::move(work));
    if (!done) co_return fail(done.error());
    if (!*done) {
        if (done->error() == trust::kDeclined) declined_ = true;
        co_return fail(done->error());
    }
    declined_ = false;
    auto built = (*done)->acceptor();
    if (!built) co_return fail(built.error());
    acceptor_ = std::move(*built);
    co_return acceptor_;
}

asio::awaitable<Result<std::string>> PreviewTls::embed(boost::urls::url_view url, bool ask) {
    const std::uint16_t target = url.has_port() ? url.port_number() : 80;
    // Named locals throughout: GCC 12 destroys temporaries in a co_await operand twice
    // (https://gcc.gnu.org/bugzilla/show_bug.cgi?id=101367).
    Result<Acceptor> got = co_await acceptor(ask);
    if (!got) co_return fail(got.error());
    Result<std::uint16_t> front = co_await proxy(target, std::move(*got));
    if (!front) co_return fail(front.error());
    std::string out(https_url(url, *front).buffer());
    co_return out;
}

asio::awaitable<Result<std::uint16_t>> PreviewTls::proxy(std::uint16_t target, Acceptor acceptor) {
    // Held across binding and starting, so that two embeds of one port never start two fronts.
    auto held = co_await fronts_mutex_.lock();
    if (auto it = fronts_.find(target); it != fronts_.end()) co_return it->second;

    auto ex = co_await asio::this_coro::executor;
    auto v4 = tunnel::bind_loopback(ex, 0);
    if (!v4) co_return fail(fmt::format("开本机预览转发口失败: {}", v4.error()));
    boost::system::error_code ec;
    const std::uint16_t port = v4->local_endpoint(ec).port();
    if (ec) co_return fail(ec.message());
    // Both listeners of the front count their connections together.
    const Limits limits;
    auto room = room::Room::make({.connections = limits.connections, .handshakes = limits.handshakes});
    asio::co_spawn(ex, serve(std::move(*v4), acceptor, target, limits, room), asio::detached);
    // The same port on ::1 too, when it can be had: "localhost" may resolve to either.
    if (auto v6 = tunnel::bind_loopback(ex, port, asio::ip::address_v6::loopback()))
        asio::co_spawn(ex, serve(std::move(*v6), acceptor, target, limits, room), asio::detached);
    fronts_.emplace(target, port);
    co_return port;
}

asio::awaitable<std::map<std::uint16_t, std::uint16_t>> PreviewTls::fronts() {
    auto held = co_await fronts_mutex_.lock();
    std::map<std::uint16_t, std::uint16_t> out = fronts_;
    co_return out;
}

void PreviewTls::allow_recorded() {
    auto pem = jobs::read_text(dir_ / "cert.pem");
    if (!pem) return;
    auto der = Issued{.cert_pem = *pem, .key_pem = {}}.cert();
    if (der) trust_->allow_recorded(*der);
}

boost::urls::url https_url(boost::urls::url_view url, std::uint16_t front) {
    boost::urls::url out(url);
    out.set_scheme("https");
    out.set_host("localhost");
    out.set_port_number(front);
    return out;
}

}  // namespace korvo::previewtls
