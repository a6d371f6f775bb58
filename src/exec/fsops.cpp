#include "exec/fsops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/handle.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/text.hpp"
#include "exec/fsops_posix.hpp"

namespace korvo::fsops {

namespace posix {

Fd open_file(const char* path, int flags, unsigned mode) {
    Fd fd(::open(path, flags | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd) return fd;
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

int read_rest(int fd, std::string& out, std::size_t size_hint, std::size_t most) {
    // Read straight into the string's own storage, growing it geometrically, so a large file
    // costs one copy at most per doubling instead of a copy per chunk.
    const std::size_t first = out.size();
    const std::size_t limit = most > SIZE_MAX - first ? SIZE_MAX : first + most;
    std::size_t used = first;
    out.resize(used + std::min(std::max<std::size_t>(size_hint + 1, 65536), most));
    for (;;) {
        if (used == limit) break;
        if (used == out.size()) out.resize(std::min(out.size() * 2, limit));
        ssize_t r = ::read(fd, out.data() + used, out.size() - used);
        if (r < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            out.resize(used);
            return err;
        }
        if (r == 0) break;
        used += static_cast<std::size_t>(r);
    }
    out.resize(used);
    return 0;
}

int make_dirs(const std::string& path) {
    auto made = [&]() -> int {
        if (::mkdir(path.c_str(), 0777) == 0) return 0;
        int err = errno;
        if (err == EEXIST) {
            struct stat st;
            return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : EEXIST;
        }
        return err;
    };
    int err = made();
    if (err != ENOENT) return err;
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    auto cut = p.rfind('/');
    if (cut == std::string_view::npos) return err;
    std::string_view parent = p.substr(0, cut);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) parent = "/";
    if (parent.size() >= path.size()) return err;
    if (int e = make_dirs(std::string(parent))) return e;
    return made();
}

std::string join(std::string_view dir, std::string_view name) {
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    out += dir;
    if (!dir.empty() && dir.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace posix

std::string io_error(int err) {
    if (err == ENOENT) return "ENOENT: " + os_error(err);
    return os_error(err);
}

std::string io_error(const std::error_code& ec) {
    if (ec == std::errc::no_such_file_or_directory) return "ENOENT: " + os_error(ec);
    return os_error(ec);
}

std::uint64_t tree_bytes(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);

    // Files are measured relative to their directory's descriptor, and the listing's own entry
    // type spares a metadata read for every subdirectory.
    std::uint64_t total = 0;
    posix::walk(path.native(), false, [&](std::string_view, int dir_fd, const dirent& e) {
        if (::fstatat(dir_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISDIR(st.st_mode)) return true;
        total += static_cast<std::uint64_t>(st.st_size);
        return false;
    });
    return total;
}

Lines tail_lines(const std::filesystem::path& path, std::size_t n) {
    constexpr std::uint64_t chunk_max = 65536;
    if (n == 0) return {};
    Fd fd = posix::open_file(path.c_str(), O_RDONLY);
    if (!fd) return {};
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || st.st_size <= 0) return {};
    const std::uint64_t window =
        n >= json::kReplyText / kLineAllowance ? json::kReplyText : n * kLineAllowance;

    // Chunks are kept in reading order (last chunk first) and joined once at the end, so asking
    // for many lines of a large file stays linear in what is read.
    std::vector<std::string> chunks;
    const std::uint64_t end = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t pos = end;
    std::size_t feeds = 0;
    while (pos > 0 && feeds <= n && end - pos < window) {
        std::uint64_t want = std::min({chunk_max, pos, window - (end - pos)});
        std::uint64_t from = pos - want;
        std::string chunk(want, '\0');
        std::size_t got = 0;
        while (got < want) {
            ssize_t r = ::pread(fd.get(), chunk.data() + got, want - got,
                                static_cast<off_t>(from + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        // A failed or short read (the file shrank meanwhile) ends the reading; a partial chunk
        // would not join up with what follows it, so only whole chunks are kept.
        if (got < want) break;
        feeds += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
        chunks.push_back(std::move(chunk));
        pos = from;
    }

    std::string buf;
    for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) buf += *it;
    std::string_view rest = buf;
    // A final line feed ends the last line; it does not start an empty one.
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    if (rest.empty() && buf.empty()) return {};

    // Splitting the raw bytes before decoding gives the same lines as decoding first: a line
    // feed or carriage return is never part of an invalid sequence that decoding replaces.
    Lines out;
    auto& lines = out.lines;
    while (lines.size() < n) {
        auto cut = rest.rfind('\n');
        std::string_view line =
            cut == std::string_view::npos ? rest : rest.substr(cut + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (cut == std::string_view::npos && pos > 0) {
            // The window ended inside this line: its start is not known. Nor is the start of a
            // character the window may have split, so continuation bytes at the front go too.
            out.cut = true;
            std::size_t skip = 0;
            while (skip < 3 && skip < line.size() && (static_cast<unsigned char>(line[skip]) & 0xC0) == 0x80) ++skip;
            line.remove_prefix(skip);
        }
        lines.push_back(text::lossy(line));
        if (cut == std::string_view::npos) break;
        rest = rest.substr(0, cut);
    }
    std::reverse(lines.begin(), lines.end());
    return out;
}

std::vector<std::string> last_lines(const std::filesystem::path& path, std::size_t n) {
    return tail_lines(path, n).lines;
}

std::string tail_bytes(const std::filesystem::path& path, std::uint64_t n) {
    Fd fd = posix::open_file(path.c_str(), O_RDONLY);
    if (!fd) return {};
    struct stat st;
    // What is not a regular file (a FIFO, a device such as /dev/zero) may never end and has no
    // tail to give; nor has a file whose metadata cannot be read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    std::uint64_t from = 0;
    // A failed seek is ignored: the reading then starts earlier and is cut below.
    if (size > n && ::lseek(fd.get(), static_cast<off_t>(size - n), SEEK_SET) >= 0) from = size - n;
    // Up to the end that the metadata gave: a file that grows meanwhile is not followed.
    const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(size - from, SIZE_MAX));
    std::string out;
    posix::read_rest(fd.get(), out, most, most);  // read errors keep what was read
    if (out.size() > n) out.erase(0, out.size() - static_cast<std::size_t>(n));
    return out;
}

}  // namespace korvo::fsops
