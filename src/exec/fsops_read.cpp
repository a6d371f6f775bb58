// The file requests that only read: fs.stat, fs.dir_size, list_files, find_files, download_file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "exec/fsops.hpp"
#include "exec/fsops_posix.hpp"
#include "exec/paths.hpp"

namespace korvo::fsops {

using nlohmann::json;

Reply stat(const json& params) {
    return posix::guarded([&]() -> Reply {
        auto path = TRY(paths::resolve(params, "path"));
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return json{{"exists", false}, {"is_dir", false}, {"size", 0}};
            return fail(io_error(errno));
        }
        bool dir = S_ISDIR(st.st_mode);
        std::uint64_t size = dir ? 0 : static_cast<std::uint64_t>(st.st_size);
        return json{{"exists", true}, {"is_dir", dir}, {"size", size}};
    });
}

Reply dir_size(const json& params) {
    return posix::guarded([&]() -> Reply {
        auto path = TRY(paths::resolve(params, "path"));
        return json{{"bytes", tree_bytes(path)}};
    });
}

Reply list_files(const json& params) {
    return posix::guarded([&]() -> Reply {
        auto path = TRY(paths::resolve(params, "abs_path"));
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail(io_error(errno));
        posix::Dir d(::fdopendir(fd));
        if (!d) {
            int err = errno;
            ::close(fd);
            return fail(io_error(err));
        }
        json entries = json::array();
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(d.get());
            if (!e) {
                if (errno != 0) return fail(io_error(errno));
                break;
            }
            if (posix::dot_or_dotdot(e->d_name)) continue;
            struct stat st;
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return fail(io_error(errno));
            json size = S_ISREG(st.st_mode) ? json(static_cast<std::uint64_t>(st.st_size))
                                            : json(nullptr);
            entries.push_back(json{{"is_dir", S_ISDIR(st.st_mode)},
                                   {"name", text::lossy(e->d_name)},
                                   {"size", std::move(size)}});
        }
        return json{{"entries", std::move(entries)}};
    });
}

namespace {

// Whether a file name's text contains the pattern. The raw bytes are searched directly: a
// pattern is valid UTF-8, and its bytes appear in the raw name exactly when they appear in the
// name's lossy text, unless the pattern itself holds the replacement character.
struct Matcher {
    std::string_view pattern;
    bool needs_decoding = pattern.find("\xEF\xBF\xBD") != std::string_view::npos;

    bool operator()(std::string_view name) const {
        if (pattern.empty()) return true;
        if (needs_decoding) return text::lossy(name).find(pattern) != std::string::npos;
        return name.find(pattern) != std::string_view::npos;
    }
};

}  // namespace

Reply find_files(const json& params) {
    return posix::guarded([&]() -> Reply {
        auto root = TRY(paths::resolve(params, "abs_root"));
        auto pat = params.find("pattern");
        if (pat == params.end() || !pat->is_string()) return fail("missing pattern");
        const Matcher matches{pat->get_ref<const std::string&>()};

        json found = json::array();
        // A directory's matches come before those of its subdirectories. Only the root may be
        // a link to a directory; below it, the listing's entry type decides.
        posix::walk(root.native(), true, [&](std::string_view dir, int dir_fd, const dirent& e) {
            if (e.d_type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(dir_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
                if (S_ISDIR(st.st_mode)) return true;
            }
            if (matches(e.d_name)) {
                json::object_t one;
                one.emplace("path", text::lossy(posix::join(dir, e.d_name)));
                found.push_back(std::move(one));
            }
            return false;
        });
        return json{{"matches", std::move(found)}};
    });
}

namespace {

std::string too_large(const std::filesystem::path& path, std::uint64_t size) {
    return fmt::format(R"({} holds {} bytes, more than one reply carries ({} bytes): read it in parts with "offset" and "length")",
                       paths::slash(path), size, kDownloadMax);
}

}  // namespace

Reply download_file(const json& params) {
    return posix::guarded([&]() -> Reply {
        auto path = TRY(paths::resolve(params, "abs_path"));
        auto field = [&](const char* key) -> std::optional<std::uint64_t> {
            auto it = params.find(key);
            return it == params.end() ? std::nullopt : korvo::json::as_u64(*it);
        };
        std::optional<std::uint64_t> length = field("length");

        Fd fd = posix::open_file(path.c_str(), O_RDONLY);
        if (!fd) return fail(io_error(errno));
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return fail(io_error(errno));
        auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
        if (!length) {
            // A FIFO or a device may never end, and a whole file must fit one reply.
            if (S_ISDIR(st.st_mode)) return fail(io_error(EISDIR));
            if (!S_ISREG(st.st_mode))
                return fail(fmt::format(R"({} is not a regular file: read it with "offset" and "length")",
                                        paths::slash(path)));
            if (size > kDownloadMax) return fail(too_large(path, size));
            std::string bytes;
            if (int err = posix::read_rest(fd.get(), bytes, static_cast<std::size_t>(size), kDownloadMax + 1))
                return fail(io_error(err));
            // It grew while it was read.
            if (bytes.size() > kDownloadMax) return fail(too_large(path, bytes.size()));
            return json{{"content_b64", base64::encode(bytes)}};
        }

        std::uint64_t offset = field("offset").value_or(0);
        std::uint64_t want = offset < size ? std::min(*length, size - offset) : 0;
        if (want > kDownloadMax)
            return fail(fmt::format(R"("length" {} from "offset" {} is more than one reply carries: ask for at most {} bytes at a time)",
                                    *length, offset, kDownloadMax));
        std::string bytes(static_cast<std::size_t>(want), '\0');
        std::size_t got = 0;
        while (got < want) {
            ssize_t r = ::pread(fd.get(), bytes.data() + got, want - got,
                                static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return fail(io_error(errno));
            if (r == 0) break;  // the file shrank meanwhile
            got += static_cast<std::size_t>(r);
        }
        bytes.resize(got);
        return json{{"content_b64", base64::encode(bytes)}, {"size", size}};
    });
}

}  // namespace korvo::fsops
