#include "support/listen.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace korvo::testing {
namespace {

// Binds and listens; returns the descriptor and port, or -1 with errno set. Only calls that are
// safe between fork and exit, so the child may use it too.
int bind_listen(std::uint16_t port, bool v6, std::uint16_t* bound, in_addr_t v4addr) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(v4addr);
        a->sin_port = htons(port);
        len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    *bound = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

}  // namespace

Listening listen_loopback(std::uint16_t port, bool v6) {
    std::uint16_t bound = 0;
    int fd = bind_listen(port, v6, &bound, INADDR_LOOPBACK);
    if (fd < 0) throw std::runtime_error("cannot listen on port " + std::to_string(port));
    return {Fd(fd), bound};
}

bool loopback_free(std::uint16_t port) {
    std::uint16_t bound = 0;
    int fd = bind_listen(port, false, &bound, INADDR_LOOPBACK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::uint16_t free_run(std::uint16_t from, unsigned count) {
    for (unsigned base = from; base + count < 65000; base += count) {
        bool ok = true;
        for (unsigned p = base; ok && p < base + count; ++p) {
            std::uint16_t bound = 0;
            for (in_addr_t addr : {INADDR_LOOPBACK, INADDR_ANY}) {
                int fd = bind_listen(static_cast<std::uint16_t>(p), false, &bound, addr);
                if (fd < 0) {
                    ok = false;
                    break;
                }
                ::close(fd);
            }
        }
        if (ok) return static_cast<std::uint16_t>(base);
    }
    throw std::runtime_error("no run of free ports");
}

ListeningChild::ListeningChild(const std::vector<std::uint16_t>& ports, bool new_group) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::close(pipefd[0]);
        if (new_group) ::setpgid(0, 0);
        for (std::uint16_t p : ports) {
            std::uint16_t bound = 0;
            if (bind_listen(p, false, &bound, INADDR_LOOPBACK) < 0) ::_exit(1);
            if (::write(pipefd[1], &bound, sizeof bound) != sizeof bound) ::_exit(1);
        }
        ::close(pipefd[1]);
        for (;;) ::pause();
    }
    ::close(pipefd[1]);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        std::uint16_t bound = 0;
        if (::read(pipefd[0], &bound, sizeof bound) != sizeof bound) {
            ::close(pipefd[0]);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            throw std::runtime_error("listening child failed");
        }
        ports_.push_back(bound);
    }
    ::close(pipefd[0]);
}

ListeningChild::~ListeningChild() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

}  // namespace korvo::testing
