// The file requests that change files: fs.remove, fs.make_dir, upload_file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "exec/fsops.hpp"
#include "exec/fsops_posix.hpp"
#include "exec/paths.hpp"

namespace korvo::fsops {

using nlohmann::json;

namespace {

// One directory on the way down of a removal.
struct Level {
    std::string name;                  // its name in the directory above
    dev_t dev = 0;                     // its identity, to recognise it again from below
    ino_t ino = 0;
    std::vector<std::string> subdirs;  // its subdirectories that are still to be removed
};

// Removes every entry of the directory open at `fd` that is not a directory and gives the names
// of its subdirectories; 0 or an errno. The names are taken in full before any is removed:
// changing a directory while reading it may make some file systems skip entries.
int clear_files(int fd, std::vector<std::string>& subdirs) {
    std::vector<std::pair<std::string, bool>> entries;
    {
        const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (listing < 0) return errno;
        posix::Dir d(::fdopendir(listing));
        if (!d) {
            int err = errno;
            ::close(listing);
            return err;
        }
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(d.get());
            if (!e) {
                if (errno != 0) return errno;
                break;
            }
            if (posix::dot_or_dotdot(e->d_name)) continue;
            bool is_dir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) continue;
                    return errno;
                }
                is_dir = S_ISDIR(st.st_mode);
            }
            entries.emplace_back(e->d_name, is_dir);
        }
    }
    for (auto& [entry, is_dir] : entries) {
        if (!is_dir) {
            if (::unlinkat(fd, entry.c_str(), 0) == 0 || errno == ENOENT) continue;
            if (errno != EISDIR) return errno;  // EISDIR: it became a directory meanwhile
        }
        subdirs.push_back(std::move(entry));
    }
    return 0;
}

// Opens the directory `name` inside `parent` for the removal and records it as a level; a name
// that turned out not to be a directory (replaced by a file or a link) is removed as a single
// entry and gives an empty Fd with 0. Links are never followed (O_NOFOLLOW), so a link inside
// the tree is removed itself and never leads the removal elsewhere.
std::pair<Fd, int> enter(int parent, const char* name, std::vector<Level>& levels) {
    Fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        if (err == ENOTDIR || err == ELOOP) {
            if (::unlinkat(parent, name, 0) == 0) return {Fd(), 0};
            err = errno;
        }
        return {Fd(), err == ENOENT ? 0 : err};
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return {Fd(), errno};
    levels.push_back(Level{.name = name, .dev = st.st_dev, .ino = st.st_ino, .subdirs = {}});
    if (int err = clear_files(fd.get(), levels.back().subdirs)) return {Fd(), err};
    return {std::move(fd), 0};
}

// Removes the directory `path` with its whole content; 0 or an errno. The walk goes down and up
// the tree without recursion and holds at most three descriptors at any depth: it keeps only the
// directory it works in open and climbs back through "..", which it checks against the identity
// it recorded on the way down, so a directory moved meanwhile never makes it remove entries of
// another place. Entries that vanish on their own count as removed.
int remove_tree(const char* path) {
    std::vector<Level> levels;
    auto [fd, err] = enter(AT_FDCWD, path, levels);
    if (!fd) return err;
    while (true) {
        Level& level = levels.back();
        if (!level.subdirs.empty()) {
            const std::string name = std::move(level.subdirs.back());
            level.subdirs.pop_back();
            auto [inner, inner_err] = enter(fd.get(), name.c_str(), levels);
            if (inner_err) return inner_err;
            if (inner) fd = std::move(inner);
            continue;
        }
        // Everything below this level is gone.
        if (levels.size() == 1) {
            fd.reset();
            if (::unlinkat(AT_FDCWD, path, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
            return 0;
        }
        Fd up(::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!up) return errno;
        struct stat st;
        if (::fstat(up.get(), &st) != 0) return errno;
        const Level& above = levels[levels.size() - 2];
        // Moved elsewhere while it was being emptied: what lies above now is not ours to touch,
        // and the tree we were given is left not empty.
        if (st.st_dev != above.dev || st.st_ino != above.ino) return ENOTEMPTY;
        if (::unlinkat(up.get(), level.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
        levels.pop_back();
        fd = std::move(up);
    }
}

}  // namespace

int remove_path(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode)) return remove_tree(path.c_str());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
}

Reply remove(const json& params) {
    return posix::guarded([&]() -> Reply {
        auto path = TRY(paths::resolve(params, "path"));
        if (int err = remove_path(path)) return fail(io_error(err));
        return json::object();
    });
}

Reply make_dir(const json& params) {
    return posix::guarded([&]() -> Reply {
        auto path = TRY(paths::resolve(params, "path"));
        if (int err = posix::make_dirs(path.native())) return fail(io_error(err));
        return json::object();
    });
}

Reply upload_file(const json& params) {
    return posix::guarded([&]() -> Reply {
        auto path = TRY(paths::resolve(params, "abs_path"));
        // The parent folders come first, before the content is looked at; a relative file name
        // has no parent to create.
        auto parent = path.parent_path();
        if (!parent.empty()) {
            if (int err = posix::make_dirs(parent.native())) return fail(io_error(err));
        }
        auto content = params.find("content_b64");
        if (content == params.end() || !content->is_string()) return fail("missing content_b64");
        auto bytes = TRY(base64::decode(content->get_ref<const std::string&>()));

        Fd fd = posix::open_file(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (!fd) return fail(io_error(errno));
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t w = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return fail(io_error(errno));
            done += static_cast<std::size_t>(w);
        }
        // A delayed write error (a full disk, a network file system) shows only at close.
        if (::close(fd.release()) != 0 && errno != EINTR) return fail(io_error(errno));
        return json::object();
    });
}

}  // namespace korvo::fsops
