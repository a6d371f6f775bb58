// The workspace move: the checks, the rename, and the copy that replaces it across volumes.

#include <cerrno>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/settings.hpp"
#include "base/handle.hpp"
#include "base/oserror.hpp"
#include "exec/fsops.hpp"

namespace korvo::settings {

namespace fs = std::filesystem;

namespace {

// The components of a path as the comparison sees them: an empty component (from a trailing or a
// doubled separator) and a "." anywhere but at the start do not count.
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p) {
        if (c.empty()) continue;
        if (c == "." && !out.empty()) continue;
        out.push_back(c);
    }
    return out;
}

bool starts_with(const std::vector<fs::path>& whole, const std::vector<fs::path>& prefix) {
    if (prefix.size() > whole.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (whole[i] != prefix[i]) return false;
    }
    return true;
}

using Dir = std::unique_ptr<DIR, Free<::closedir>>;

// The content and permission bits of a regular file.
Result<void> copy_one(const fs::path& from, const fs::path& to) {
    // The entry was a regular file when it was listed; should it have been swapped for a link, a
    // FIFO or a device since, it is neither followed nor waited on, and the move stops.
    Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) return fail(os_error(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(os_error(errno));
    if (!S_ISREG(st.st_mode)) return fail(os_error(EAGAIN));
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out) return fail(os_error(errno));
    for (;;) {
        ssize_t n = ::sendfile(out.get(), in.get(), nullptr, 1 << 30);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EINVAL && errno != ENOSYS) return fail(os_error(errno));
            // Not every file system lets sendfile read: fall back to plain reads and writes.
            char buf[65536];
            for (;;) {
                ssize_t r = ::read(in.get(), buf, sizeof buf);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) return fail(os_error(errno));
                if (r == 0) break;
                for (ssize_t done = 0; done < r;) {
                    ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(r - done));
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) return fail(os_error(errno));
                    done += w;
                }
            }
            break;
        }
        if (n == 0) break;
    }
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(os_error(errno));
    if (::close(out.release()) != 0) return fail(os_error(errno));
    return {};
}

}  // namespace

std::string to_text(const MoveError& e) {
    if (std::holds_alternative<TargetNotEmpty>(e)) return "TARGET_NOT_EMPTY";
    if (std::holds_alternative<TargetInsideWorkspace>(e)) return "TARGET_INSIDE_WORKSPACE";
    return std::get<Io>(e).text;
}

Result<void> copy_tree(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) return fail(os_error(ec));
    Dir dir(::opendir(from.c_str()));
    if (!dir) return fail(os_error(errno));
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) return fail(os_error(errno));
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        const fs::path src = from / name;
        const fs::path dst = to / name;
        struct stat st {};
        if (::lstat(src.c_str(), &st) != 0) return fail(os_error(errno));
        if (S_ISDIR(st.st_mode)) {
            TRY(copy_tree(src, dst));
        } else if (S_ISLNK(st.st_mode)) {
            // The link itself is recreated with the same target text; what it points at is not
            // copied, so a link leaving the workspace stays a link.
            auto target = fs::read_symlink(src, ec);
            if (ec) return fail(os_error(ec));
            fs::create_symlink(target, dst, ec);
            if (ec) return fail(os_error(ec));
        } else if (S_ISFIFO(st.st_mode)) {
            // A FIFO is made anew: opening it to copy "its content" would wait for a writer that
            // may never come, with the workspace gate closed all the while.
            if (::mkfifo(dst.c_str(), 0600) != 0 || ::chmod(dst.c_str(), st.st_mode & 07777) != 0)
                return fail(os_error(errno));
        } else if (S_ISREG(st.st_mode)) {
            TRY(copy_one(src, dst));
        }
        // Sockets and devices are not copied: a socket belongs to the program that listens on
        // it and means nothing without it, and a device node is no workspace content.
    }
    return {};
}

std::expected<Moved, MoveError> move_workspace(const fs::path& from, const fs::path& to) {
    const auto a = components(from);
    const auto b = components(to);
    if (a == b) return Moved{};
    if (starts_with(b, a)) return std::unexpected(TargetInsideWorkspace{});

    std::error_code ec;
    struct stat st {};
    if (::stat(to.c_str(), &st) == 0) {
        Dir dir(::opendir(to.c_str()));
        if (!dir) return std::unexpected(Io{os_error(errno)});
        for (;;) {
            errno = 0;
            struct dirent* e = ::readdir(dir.get());
            if (!e) {
                // An entry that cannot be read still means the folder is not empty.
                if (errno != 0) return std::unexpected(TargetNotEmpty{});
                break;
            }
            std::string_view name = e->d_name;
            if (name != "." && name != "..") return std::unexpected(TargetNotEmpty{});
        }
        dir.reset();
        if (::rmdir(to.c_str()) != 0) return std::unexpected(Io{os_error(errno)});
    }

    if (::stat(from.c_str(), &st) != 0) {
        fs::create_directories(to, ec);
        if (ec) return std::unexpected(Io{os_error(ec)});
        return Moved{};
    }

    // The parent by components, so that "to/" names the parent of "to", not "to" itself.
    fs::path parent;
    for (std::size_t i = 0; i + 1 < b.size(); ++i) parent /= b[i];
    if (!parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(Io{os_error(ec)});
    }
    if (::rename(from.c_str(), to.c_str()) == 0) return Moved{};

    // The rename failed, most often because the target lies on another volume: copy instead.
    if (auto copied = copy_tree(from, to); !copied) {
        (void)fsops::remove_path(to);
        return std::unexpected(Io{copied.error()});
    }
    // The whole workspace is at the target now, so the move has succeeded whatever happens to
    // the source: failing here would leave the settings naming a half-removed folder while the
    // complete copy sits where no retry may go (it is not empty any more).
    if (int err = fsops::remove_path(from)) return Moved{.left_behind = os_error(err)};
    return Moved{};
}

}  // namespace korvo::settings
