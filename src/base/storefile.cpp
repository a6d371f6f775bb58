#include "base/storefile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/handle.hpp"
#include "base/oserror.hpp"

namespace korvo::storefile {

std::filesystem::path temporary(const std::filesystem::path& path) {
    auto tmp = path;
    tmp += ".tmp";
    return tmp;
}

Result<void> replace(const std::filesystem::path& path, std::string_view content) {
    const auto tmp = temporary(path);
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return fail(os_error(errno));
    auto abandon = [&](int err) {
        fd.reset();
        ::unlink(tmp.c_str());
        return fail(os_error(err));
    };
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        if (n == 0) return abandon(ENOSPC);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data must be on disk before the name points at it: otherwise a power cut after the
    // rename could leave an empty file under the old name.
    if (::fsync(fd.get()) != 0) return abandon(errno);
    if (::close(fd.release()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(os_error(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(os_error(err));
    }
    return {};
}

std::optional<std::string> read(const std::filesystem::path& path, std::size_t limit, Longer longer) {
    auto bytes = read_or_reason(path, limit, longer);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::expected<std::string, Unread> read_or_reason(const std::filesystem::path& path,
                                                  std::size_t limit, Longer longer) {
    auto refused = [](std::string text) {
        return std::unexpected(Unread{.missing = false, .text = std::move(text)});
    };
    // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer; the type
    // check below then refuses it before any read could wait.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        if (err == ENOENT) return std::unexpected(Unread{.missing = true, .text = {}});
        // O_NOFOLLOW answers a final symbolic link with ELOOP.
        if (err == ELOOP) return refused("a symbolic link, which is not followed");
        return refused(os_error(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refused(os_error(errno));
    if (S_ISDIR(st.st_mode)) return refused(os_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return refused("not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit && longer == Longer::Refuse) return refused(os_error(EFBIG));
    // The size is only a hint: the file may grow while it is read, so the reading itself stops
    // one byte past the limit.
    std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(size, limit)) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (used > limit) break;
            out.resize(std::min(out.size() * 2, limit + 1));
        }
        ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return refused(os_error(errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > limit) {
        if (longer == Longer::Refuse) return refused(os_error(EFBIG));
        used = limit;
    }
    out.resize(used);
    return out;
}

}  // namespace korvo::storefile
