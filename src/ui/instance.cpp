#include "ui/instance.hpp"

#include <glib-unix.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/json.hpp"
#include "base/oserror.hpp"

namespace korvo::ui {

namespace {

sockaddr_un address(const std::string& identifier, socklen_t& len) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = identifier + "-" + std::to_string(::getuid());
    // Abstract namespace: a leading NUL, then the name without a terminator.
    std::size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
    std::memcpy(addr.sun_path + 1, name.data(), n);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return addr;
}

// Reads one short message from a later launch. The peer must be this user: an abstract socket
// is reachable by every local user, and only our own launches may raise our window.
void serve(int listen_fd, const Instance::Handler& handler) {
    Fd conn(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || cred.uid != ::getuid()) return;
    timeval tv{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string msg;
    char buf[4096];
    while (msg.size() < (1u << 20)) {
        ssize_t n = ::read(conn.get(), buf, sizeof buf);
        if (n <= 0) break;
        msg.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<std::string> args;
    std::string cwd;
    if (auto v = json::parse(msg); v && v->is_object()) {
        if (auto a = v->find("args"); a != v->end() && a->is_array())
            for (const auto& s : *a)
                if (s.is_string()) args.push_back(s.get<std::string>());
        if (auto c = v->find("cwd"); c != v->end() && c->is_string()) cwd = c->get<std::string>();
    }
    handler(std::move(args), std::move(cwd));
}

}  // namespace

Result<std::variant<Instance, Instance::Secondary>> Instance::acquire(const std::string& identifier,
                                                                      const std::vector<std::string>& args) {
    socklen_t len = 0;
    sockaddr_un addr = address(identifier, len);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(os_error(errno));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) {
        if (::listen(fd.get(), 8) != 0) return fail(os_error(errno));
        return std::variant<Instance, Secondary>(Instance(std::move(fd)));
    }
    if (errno != EADDRINUSE) return fail(os_error(errno));

    Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client) return fail(os_error(errno));
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return fail(os_error(errno));
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    std::string msg = json::dump(nlohmann::json{{"args", args}, {"cwd", cwd}});
    std::string_view rest = msg;
    while (!rest.empty()) {
        ssize_t n = ::write(client.get(), rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::variant<Instance, Secondary>(Secondary{});
}

Instance::Instance(Instance&& o) noexcept
    : fd_(std::move(o.fd_)), source_(std::exchange(o.source_, 0)), handler_(std::move(o.handler_)) {}

Instance::~Instance() {
    if (source_) g_source_remove(source_);
}

void Instance::watch(Handler handler) {
    if (source_) g_source_remove(source_);
    handler_ = std::make_unique<Handler>(std::move(handler));
    struct Ctx {
        int fd;
        Handler* handler;
    };
    source_ = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, fd_.get(), G_IO_IN,
        [](int fd, GIOCondition, gpointer data) -> gboolean {
            serve(fd, *static_cast<Ctx*>(data)->handler);
            return G_SOURCE_CONTINUE;
        },
        new Ctx{fd_.get(), handler_.get()}, [](gpointer data) { delete static_cast<Ctx*>(data); });
}

}  // namespace korvo::ui
