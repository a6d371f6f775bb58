#include "ui/instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/oserror.hpp"

namespace korvo::ui {

namespace fs = std::filesystem;

namespace {

// Whether dir is a directory (not a link) of this user whose mode has none of the bits in
// `forbidden`.
bool own_dir(const fs::path& dir, mode_t forbidden) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & forbidden) == 0;
}

// The folder of the socket file: the runtime directory when nobody else may enter it, else the
// data directory, made when missing, when nobody else may write in it. (The socket file itself
// is made readable and writable by its owner only, so others cannot connect to it there.)
Result<fs::path> folder(const Instance::Places& places) {
    if (!places.runtime.empty() && own_dir(places.runtime, 077)) return places.runtime;
    if (places.data.empty()) return fail("找不到放单实例套接字的文件夹");
    std::error_code ec;
    if (places.data.has_parent_path()) fs::create_directories(places.data.parent_path(), ec);
    if (::mkdir(places.data.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
    if (!own_dir(places.data, 022))
        return fail(fmt::format("{} 不是只有本用户能写的文件夹", places.data.string()));
    return places.data;
}

// Whether the other end of a connected Unix socket runs as this user.
bool peer_is_me(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

Result<sockaddr_un> address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof addr.sun_path)
        return fail(fmt::format("路径太长, 放不下单实例套接字: {}", path.string()));
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    return addr;
}

Result<void> send_all(int fd, std::string_view rest) {
    while (!rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Holds an exclusive lock on the lock file while it lives.
Result<Fd> lock_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(os_error(errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return fail(os_error(errno));
    }
    return fd;
}

// Reads one short message from a later launch. The peer must be this user: only our own
// launches may raise our window.
void serve(int listen_fd, const Instance::Handler& handler) {
    Fd conn(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn || !peer_is_me(conn.get())) return;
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

Instance::Places Instance::Places::of(const char* runtime_dir, const char* data_home,
                                      const char* home, const std::string& identifier) {
    auto absolute = [](const char* v) { return v && v[0] == '/'; };
    Places places;
    if (absolute(runtime_dir)) places.runtime = runtime_dir;
    if (absolute(data_home)) {
        places.data = fs::path(data_home) / identifier;
    } else if (absolute(home)) {
        places.data = fs::path(home) / ".local/share" / identifier;
    }
    return places;
}

Instance::Places Instance::Places::of_environment(const std::string& identifier) {
    return of(std::getenv("XDG_RUNTIME_DIR"), std::getenv("XDG_DATA_HOME"), std::getenv("HOME"),
              identifier);
}

Result<std::variant<Instance, Instance::Secondary>> Instance::acquire(const std::string& identifier,
                                                                      const std::vector<std::string>& args) {
    return acquire(identifier, args, Places::of_environment(identifier));
}

Result<std::variant<Instance, Instance::Secondary>> Instance::acquire(const std::string& identifier,
                                                                      const std::vector<std::string>& args,
                                                                      const Places& places) {
    const fs::path dir = TRY(folder(places));
    const fs::path path = dir / (identifier + ".sock");
    const fs::path lock_path = dir / (identifier + ".lock");
    const sockaddr_un addr = TRY(address(path));
    const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
    // Held until this launch listens or has found the holder: a launch that finds a dead
    // holder's file replaces it, and no other launch may do the same meanwhile.
    Fd lock = TRY(lock_file(lock_path));

    Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client) return fail(os_error(errno));
    if (::connect(client.get(), sa, sizeof addr) == 0) {
        if (peer_is_me(client.get())) {
            lock.reset();
            std::error_code ec;
            std::string cwd = fs::current_path(ec).string();
            TRY(send_all(client.get(), json::dump(nlohmann::json{{"args", args}, {"cwd", cwd}})));
            return std::variant<Instance, Secondary>(Secondary{});
        }
        // Another user listens on our file (only the super-user could have put it in our
        // folder): it hears nothing from us and its file is replaced.
    } else if (errno != ECONNREFUSED && errno != ENOENT) {
        return fail(os_error(errno));
    }
    client.reset();

    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(os_error(errno));
    if (::bind(fd.get(), sa, sizeof addr) != 0) return fail(os_error(errno));
    struct stat st {};
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 ||
        ::listen(fd.get(), 16) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return fail(os_error(err));
    }
    return std::variant<Instance, Secondary>(Instance(std::move(fd), path, lock_path, st.st_ino));
}

Instance::Instance(Instance&& o) noexcept
    : fd_(std::move(o.fd_)),
      path_(std::move(o.path_)),
      lock_(std::move(o.lock_)),
      inode_(o.inode_),
      source_(std::exchange(o.source_, 0)),
      handler_(std::move(o.handler_)) {}

Instance::~Instance() {
    if (source_) g_source_remove(source_);
    if (!fd_) return;
    // The file goes only while it is still ours, and under the lock, so that a launch that is
    // replacing it at this moment keeps its own.
    auto lock = lock_file(lock_);
    struct stat st {};
    if (lock && ::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
    fd_.reset();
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
