#include "ui/instance.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/oserror.hpp"

namespace korvo::ui {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLock = "instance.lock";
constexpr const char* kSocket = "instance.sock";
// How long a later launch keeps trying to reach a holder of the lock that is still starting, and
// how long it pauses between tries.
constexpr auto kPatience = std::chrono::seconds(3);
constexpr auto kPause = std::chrono::milliseconds(20);

// Whether dir is a directory (not a link) of this user whose mode has none of the bits in
// `forbidden`.
bool own_dir(const fs::path& dir, mode_t forbidden) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & forbidden) == 0;
}

// The data folder (O_PATH; a link to it is followed), made with mode 0700 when missing. It holds
// the lock, so it must be this user's and nobody else may write in it. A write bit for its group
// is taken away rather than refused: earlier versions made the folder under the user's umask,
// which is 002 on some systems.
Result<Fd> data_folder(const fs::path& data) {
    if (data.empty()) return fail("找不到应用数据文件夹, 放不下单实例锁");
    std::error_code ec;
    if (data.has_parent_path()) fs::create_directories(data.parent_path(), ec);
    if (::mkdir(data.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
    Fd fd(::open(data.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(fmt::format("{}: {}", os_error(errno), data.string()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
    const auto refused = fmt::format("{} 不是只有本用户能写的文件夹", data.string());
    if (st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH) != 0) return fail(refused);
    if ((st.st_mode & S_IWGRP) != 0 && ::chmod(data.c_str(), st.st_mode & 07757) != 0)
        return fail(refused);
    return fd;
}

Result<Fd> open_dir(int at, const fs::path& path) {
    Fd fd(::openat(at, path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(fmt::format("{}: {}", os_error(errno), path.string()));
    return fd;
}

// The lock file in the data folder. Opened close-on-exec: a child the program starts must never
// keep it, or the data folder would stay taken after the program has ended.
Result<Fd> open_lock(int data, const fs::path& data_path) {
    Fd fd(::openat(data, kLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
        return fail(
            fmt::format("单实例锁打不开 ({}): {}", os_error(errno), (data_path / kLock).string()));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return fail(fmt::format("{} 不是本用户的普通文件", (data_path / kLock).string()));
    return fd;
}

// Whether this launch now holds the lock.
Result<bool> try_lock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return fail(os_error(errno));
    }
}

// The holder's record in the lock file is its socket's path and a NUL byte (which no path holds):
// a reader never takes a record that is still being written for a whole one.
Result<void> write_record(int lock, const fs::path& socket) {
    const std::string text = socket.native() + '\0';
    const ssize_t n = ::pwrite(lock, text.data(), text.size(), 0);
    if (n < 0) return fail(os_error(errno));
    if (static_cast<std::size_t>(n) != text.size()) return fail(os_error(EIO));
    return {};
}

std::optional<fs::path> read_record(int lock) {
    char buf[PATH_MAX + 1];
    const ssize_t n = ::pread(lock, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    const std::string_view text(buf, static_cast<std::size_t>(n));
    const auto end = text.find('\0');
    if (end == std::string_view::npos || end == 0 || text[0] != '/') return std::nullopt;
    return fs::path(std::string(text.substr(0, end)));
}

// A socket address for `name` in the folder `folder`, open as `dir` (O_PATH). Its short name
// /proc/self/fd/<dir> keeps the address inside sun_path's 108 bytes whatever the folder's length;
// without /proc the folder's own path is used when it fits.
Result<sockaddr_un> address(int dir, const fs::path& folder, const std::string& name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string via = fmt::format("/proc/self/fd/{}", dir);
    struct stat st {};
    const std::string path = ::stat(via.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                                 ? via + "/" + name
                                 : (folder / name).string();
    if (path.size() >= sizeof addr.sun_path)
        return fail(fmt::format("路径太长, 放不下单实例套接字: {}", (folder / name).string()));
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

const sockaddr* as_sockaddr(const sockaddr_un& addr) {
    return reinterpret_cast<const sockaddr*>(&addr);
}

// Removes the entry `name` of the folder `dir`: a file, a socket, a link (never followed) or a
// folder with everything in it. 0 or the error number.
int remove_entry(int dir, const char* name) {
    if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return 0;
    if (errno != EISDIR) return errno;
    Fd sub(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return errno;
    const int subfd = sub.get();
    std::unique_ptr<DIR, Free<::closedir>> list(::fdopendir(subfd));
    if (!list) return errno;
    (void)sub.release();  // the listing owns it now
    while (const dirent* e = ::readdir(list.get())) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        if (int err = remove_entry(subfd, e->d_name)) return err;
    }
    list.reset();
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    return 0;
}

// Whether the other end of a connected Unix socket runs as this user.
bool peer_is_me(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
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

struct Folder {
    fs::path path;
    Fd fd;  // O_PATH
};

// The socket's folder, for the holder of the lock only: "<runtime>/<identifier>" when nobody
// else may enter the runtime directory, else "run" in the data folder (open as `data`); a folder
// of this user's that nobody else may enter, made when missing. Whatever else stands at its place
// is replaced.
Result<Folder> socket_folder(const Instance::Places& places, const std::string& identifier,
                             int data) {
    const bool runtime = !places.runtime.empty() && own_dir(places.runtime, 077);
    const fs::path parent = runtime ? places.runtime : places.data;
    const std::string name = runtime ? identifier : "run";
    const fs::path path = parent / name;
    const Fd up = TRY(open_dir(runtime ? AT_FDCWD : data, runtime ? parent : fs::path(".")));
    struct stat st {};
    if (::fstatat(up.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !(S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())) {
        if (int err = remove_entry(up.get(), name.c_str()))
            return fail(fmt::format("{}: {}", os_error(err), path.string()));
    }
    if (::mkdirat(up.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(os_error(errno));
    Fd dir = TRY(open_dir(up.get(), name));
    if (::fstat(dir.get(), &st) != 0) return fail(os_error(errno));
    if (st.st_uid != ::geteuid()) return fail(fmt::format("{} 不是本用户的文件夹", path.string()));
    if ((st.st_mode & 077) != 0 && ::fchmodat(up.get(), name.c_str(), 0700, 0) != 0)
        return fail(os_error(errno));
    return Folder{path, std::move(dir)};
}

// Hands the arguments to the holder named by the lock file's record: an error while it cannot
// be reached (no record yet, nobody listening yet, not this user).
Result<void> hand_over(int lock, const std::vector<std::string>& args) {
    const auto socket = read_record(lock);
    if (!socket) return fail("它还没开始监听");
    const fs::path folder = socket->parent_path();
    const Fd dir = TRY(open_dir(AT_FDCWD, folder));
    const sockaddr_un addr = TRY(address(dir.get(), folder, socket->filename().native()));
    Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client) return fail(os_error(errno));
    // A holder that does not accept (its queue full) makes connect and send wait: not for ever.
    timeval tv{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(client.get(), as_sockaddr(addr), sizeof addr) != 0)
        return fail(fmt::format("{}: {}", os_error(errno), socket->string()));
    // Only our own launches may raise our window, and only to our own instance do we tell the
    // arguments.
    if (!peer_is_me(client.get()))
        return fail(fmt::format("{} 上监听的不是本用户", socket->string()));
    std::error_code ec;
    const std::string cwd = fs::current_path(ec).string();
    return send_all(client.get(), json::dump(nlohmann::json{{"args", args}, {"cwd", cwd}}));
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

Result<std::variant<Instance, Instance::Secondary>> Instance::acquire(
    const std::string& identifier, const std::vector<std::string>& args, const fs::path& data) {
    Places places = Places::of_environment(identifier);
    places.data = data;
    return acquire(identifier, args, places);
}

Result<std::variant<Instance, Instance::Secondary>> Instance::acquire(const std::string& identifier,
                                                                      const std::vector<std::string>& args,
                                                                      const Places& places) {
    const Fd data = TRY(data_folder(places.data));
    Fd lock = TRY(open_lock(data.get(), places.data));
    const auto until = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        if (TRY(try_lock(lock.get()))) break;
        auto handed = hand_over(lock.get(), args);
        if (handed) return std::variant<Instance, Secondary>(Secondary{});
        // The holder may still be starting (it has the lock but does not listen yet), or may
        // just have ended and be about to release the lock: both pass within moments.
        if (std::chrono::steady_clock::now() >= until)
            return fail(fmt::format("数据文件夹 {} 已被另一个启动占用, 却联系不上它: {}",
                                    places.data.string(), handed.error()));
        std::this_thread::sleep_for(kPause);
    }

    // This launch holds the lock: it is the instance. A record that a holder which died left is
    // gone before anything else, so that later launches wait for ours.
    if (::ftruncate(lock.get(), 0) != 0) return fail(os_error(errno));
    Folder folder = TRY(socket_folder(places, identifier, data.get()));
    const sockaddr_un addr = TRY(address(folder.fd.get(), folder.path, kSocket));
    // A socket file a dead holder left, or anything else that stands in the way: nobody but
    // the lock's holder may own this place.
    if (int err = remove_entry(folder.fd.get(), kSocket))
        return fail(fmt::format("{}: {}", os_error(err), (folder.path / kSocket).string()));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(os_error(errno));
    if (::bind(fd.get(), as_sockaddr(addr), sizeof addr) != 0) return fail(os_error(errno));
    const fs::path path = folder.path / kSocket;
    struct stat st {};
    if (::fchmodat(folder.fd.get(), kSocket, 0600, 0) != 0 ||
        ::fstatat(folder.fd.get(), kSocket, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::listen(fd.get(), 16) != 0) {
        const int err = errno;
        ::unlinkat(folder.fd.get(), kSocket, 0);
        return fail(os_error(err));
    }
    if (auto recorded = write_record(lock.get(), path); !recorded) {
        ::unlinkat(folder.fd.get(), kSocket, 0);
        return fail(recorded.error());
    }
    return std::variant<Instance, Secondary>(
        Instance(std::move(lock), std::move(folder.fd), std::move(fd), path, st.st_ino));
}

Instance::Instance(Instance&& o) noexcept
    : lock_(std::move(o.lock_)),
      dir_(std::move(o.dir_)),
      fd_(std::move(o.fd_)),
      path_(std::move(o.path_)),
      inode_(o.inode_),
      source_(std::exchange(o.source_, 0)),
      handler_(std::move(o.handler_)) {}

Instance::~Instance() {
    if (source_) g_source_remove(source_);
    if (!fd_) return;
    // The file and the record go while the lock is still held, so that they are never those of
    // a later holder; the file only while it is still ours.
    struct stat st {};
    if (::fstatat(dir_.get(), kSocket, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == inode_)
        ::unlinkat(dir_.get(), kSocket, 0);
    (void)!::ftruncate(lock_.get(), 0);
    fd_.reset();
    dir_.reset();
    lock_.reset();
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
