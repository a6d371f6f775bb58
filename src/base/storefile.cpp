#include "base/storefile.hpp"

#include <cerrno>

#include <fcntl.h>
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

}  // namespace korvo::storefile
