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

// Removes the directory `name` inside `parent` with its whole content; 0 or an errno. Everything
// is addressed relative to an open directory and opened with O_NOFOLLOW, so a link inside the
// tree is removed itself and never leads the removal elsewhere, even when an entry is swapped
// for a link meanwhile. Entries that vanish on their own count as removed.
int remove_tree(int parent, const char* name) {
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) return 0;
        // No longer a directory (replaced by a file or a link): remove it as a single entry.
        if (err == ENOTDIR || err == ELOOP) {
            if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return 0;
            return errno;
        }
        return err;
    }
    posix::Dir d(::fdopendir(fd));
    if (!d) {
        int err = errno;
        ::close(fd);
        return err;
    }
    // The names are taken in full before removing any: changing a directory while reading it
    // may make some file systems skip entries.
    std::vector<std::pair<std::string, bool>> entries;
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
    for (const auto& [entry, is_dir] : entries) {
        int err = 0;
        if (is_dir) {
            err = remove_tree(fd, entry.c_str());
        } else if (::unlinkat(fd, entry.c_str(), 0) != 0) {
            err = errno;
            if (err == EISDIR) err = remove_tree(fd, entry.c_str());  // became a directory
        }
        if (err != 0 && err != ENOENT) return err;
    }
    d.reset();
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    return 0;
}

}  // namespace

Reply remove(const json& params) {
    return posix::guarded([&]() -> Reply {
        auto path = TRY(paths::resolve(params, "path"));
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return json::object();
            return fail(io_error(errno));
        }
        int err = 0;
        if (S_ISDIR(st.st_mode))
            err = remove_tree(AT_FDCWD, path.c_str());
        else if (::unlink(path.c_str()) != 0)
            err = errno;
        if (err != 0 && err != ENOENT) return fail(io_error(err));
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
