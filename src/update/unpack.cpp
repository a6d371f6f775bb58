#include "update/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/handle.hpp"
#include "base/oserror.hpp"
#include "base/text.hpp"

namespace korvo::update {

namespace {

namespace fs = std::filesystem;

using Archive = std::unique_ptr<archive, Free<archive_read_free>>;
using Names = std::vector<std::string>;

// The most links one resolution follows, as the kernel does (ELOOP).
constexpr int kMaxLinks = 40;

std::string shown(std::string_view name) {
    return text::lossy(name);
}

std::unexpected<std::string> refuse(std::string_view name, std::string_view why) {
    return fail(fmt::format("更新包的条目 \"{}\" {}", shown(name), why));
}

// The components of a name inside the package; "." and empty components are dropped, so
// "./bin/x" and "bin//x" name "bin/x".
Result<Names> components(std::string_view name) {
    if (name.starts_with('/')) return refuse(name, "是绝对路径");
    Names out;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto slash = name.find('/', start);
        auto part = name.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") return refuse(name, "含有 \"..\"");
        if (!part.empty() && part != ".") out.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

std::string joined(const Names& names, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += '/';
        out += names[i];
    }
    return out;
}

class Writer {
  public:
    Writer(Fd root, std::uint64_t max_bytes) : root_(std::move(root)), max_bytes_(max_bytes) {}

    Result<void> entry(archive* a, archive_entry* e) {
        const char* raw = archive_entry_pathname(e);
        if (!raw) return fail("更新包有一个没有名字的条目");
        std::string_view name = raw;
        auto names = TRY(components(name));
        if (const char* target = archive_entry_hardlink(e)) return hard_link(name, names, target);
        switch (archive_entry_filetype(e)) {
            case AE_IFDIR:
                if (names.empty()) return {};  // the package's own root
                TRY(parent_of(name, names, names.size(), true));
                modes_.emplace_back(joined(names, names.size()), archive_entry_perm(e));
                return {};
            case AE_IFREG:
                return file(a, e, name, names);
            case AE_IFLNK:
                return symlink(e, name, names);
            default:
                return refuse(name, "是设备、管道或套接字");
        }
    }

    // After every entry: the links, followed through each other, stay inside, and the folders
    // get their permission bits.
    Result<void> finish() {
        for (const auto& [path, names] : links_) TRY(resolves_inside(path, names));
        for (const auto& [path, mode] : modes_) {
            // Owner rwx always: the updater must be able to remove the folder later.
            if (::fchmodat(root_.get(), path.c_str(), (mode & 0777) | 0700, 0) != 0)
                return fail(fmt::format("无法设置 {} 的权限: {}", shown(path), os_error(errno)));
        }
        return {};
    }

  private:
    // Opens the folder made of the first `count` components, creating missing ones when asked.
    // Every component is opened without following links, so nothing is ever written through a
    // link of the package.
    Result<int> parent_of(std::string_view name, const Names& names, std::size_t count,
                          bool create) {
        std::string path = joined(names, count);
        if (count == 0) return root_.get();
        if (cached_ && cached_path_ == path) return cached_.get();
        int at = root_.get();
        Fd current;
        for (std::size_t i = 0; i < count; ++i) {
            const char* part = names[i].c_str();
            if (create && ::mkdirat(at, part, 0755) != 0 && errno != EEXIST)
                return fail(
                    fmt::format("无法创建 {}: {}", shown(joined(names, i + 1)), os_error(errno)));
            int fd = ::openat(at, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ELOOP || errno == ENOTDIR) return refuse(name, "要经过链接或文件写入");
                return fail(
                    fmt::format("无法打开 {}: {}", shown(joined(names, i + 1)), os_error(errno)));
            }
            current.reset(fd);
            at = fd;
        }
        cached_ = std::move(current);
        cached_path_ = std::move(path);
        return cached_.get();
    }

    Result<void> count(std::string_view name, std::uint64_t bytes) {
        total_ += bytes;
        if (max_bytes_ && total_ > max_bytes_)
            return refuse(name, fmt::format("使解包内容超过 {} 字节的上限", max_bytes_));
        return {};
    }

    Result<void> file(archive* a, archive_entry* e, std::string_view name, const Names& names) {
        if (names.empty()) return refuse(name, "不是文件名");
        auto declared = archive_entry_size(e);
        TRY(count(name, declared > 0 ? static_cast<std::uint64_t>(declared) : 0));
        int dir = TRY(parent_of(name, names, names.size() - 1, true));
        Fd out(::openat(dir, names.back().c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) {
            if (errno == EEXIST) return refuse(name, "重复出现");
            return fail(fmt::format("无法创建 {}: {}", shown(name), os_error(errno)));
        }
        const auto size_limit = static_cast<std::uint64_t>(std::max<la_int64_t>(declared, 0));
        for (;;) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            int r = archive_read_data_block(a, &block, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN)
                return fail(fmt::format("更新包无法解包: {}", archive_error_string(a)));
            // The size cap counted the declared size; no block may reach past it.
            if (offset < 0 || static_cast<std::uint64_t>(offset) + size > size_limit)
                return refuse(name, "的内容超出它声明的大小");
            auto* p = static_cast<const char*>(block);
            while (size > 0) {
                ssize_t n = ::pwrite(out.get(), p, size, offset);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return fail(fmt::format("无法写入 {}: {}", shown(name), os_error(errno)));
                }
                p += n, size -= static_cast<std::size_t>(n), offset += n;
            }
        }
        // A sparse file's tail is a hole that no block covered.
        if (declared > 0 && ::ftruncate(out.get(), declared) != 0)
            return fail(fmt::format("无法写入 {}: {}", shown(name), os_error(errno)));
        if (::fchmod(out.get(), archive_entry_perm(e) & 0777) != 0)
            return fail(fmt::format("无法设置 {} 的权限: {}", shown(name), os_error(errno)));
        if (archive_entry_mtime_is_set(e)) {
            timespec times[2] = {{0, UTIME_OMIT},
                                 {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
            ::futimens(out.get(), times);
        }
        return {};
    }

    Result<void> symlink(archive_entry* e, std::string_view name, const Names& names) {
        if (names.empty()) return refuse(name, "不是文件名");
        const char* target = archive_entry_symlink(e);
        if (!target || !*target) return refuse(name, "是没有目标的链接");
        if (target[0] == '/') return refuse(name, "是指向绝对路径的链接");
        int dir = TRY(parent_of(name, names, names.size() - 1, true));
        if (::symlinkat(target, dir, names.back().c_str()) != 0) {
            if (errno == EEXIST) return refuse(name, "重复出现");
            return fail(fmt::format("无法创建 {}: {}", shown(name), os_error(errno)));
        }
        links_.emplace_back(std::string(name), names);
        return {};
    }

    Result<void> hard_link(std::string_view name, const Names& names, std::string_view target) {
        if (names.empty()) return refuse(name, "不是文件名");
        auto from = TRY(components(target));
        if (from.empty()) return refuse(name, "是没有目标的硬链接");
        // The target's folder is opened first: parent_of keeps only the last folder open.
        Fd source_dir(::dup(TRY(parent_of(target, from, from.size() - 1, false))));
        if (!source_dir)
            return fail(fmt::format("无法打开 {}: {}", shown(target), os_error(errno)));
        struct stat st {};
        if (::fstatat(source_dir.get(), from.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            return refuse(name, "是指向包外或非普通文件的硬链接");
        int dir = TRY(parent_of(name, names, names.size() - 1, true));
        if (::linkat(source_dir.get(), from.back().c_str(), dir, names.back().c_str(), 0) != 0) {
            if (errno == EEXIST) return refuse(name, "重复出现");
            return fail(fmt::format("无法创建 {}: {}", shown(name), os_error(errno)));
        }
        return {};
    }

    // Follows the link at `names` the way the system would, through every link of the package,
    // and refuses it when the walk would leave the folder. A component that does not exist is
    // taken as written.
    Result<void> resolves_inside(std::string_view name, const Names& names) {
        Names at(names.begin(), names.end() - 1);  // real folders only, never links
        std::deque<std::string> rest{names.back()};
        int followed = 0;
        while (!rest.empty()) {
            std::string part = std::move(rest.front());
            rest.pop_front();
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (at.empty()) return refuse(name, "是指向安装文件夹之外的链接");
                at.pop_back();
                continue;
            }
            at.push_back(std::move(part));
            std::string path = joined(at, at.size());
            struct stat st {};
            if (::fstatat(root_.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISLNK(st.st_mode))
                continue;
            if (++followed > kMaxLinks) return refuse(name, "是循环链接");
            std::string target(PATH_MAX, '\0');
            auto n = ::readlinkat(root_.get(), path.c_str(), target.data(), target.size());
            if (n < 0)
                return fail(fmt::format("无法读取链接 {}: {}", shown(path), os_error(errno)));
            target.resize(static_cast<std::size_t>(n));
            if (target.starts_with('/')) return refuse(name, "是指向安装文件夹之外的链接");
            at.pop_back();
            std::size_t start = 0, pos = 0;
            std::vector<std::string> parts;
            while ((pos = target.find('/', start)) != std::string::npos) {
                parts.push_back(target.substr(start, pos - start));
                start = pos + 1;
            }
            parts.push_back(target.substr(start));
            rest.insert(rest.begin(), parts.begin(), parts.end());
        }
        return {};
    }

    Fd root_;
    std::uint64_t max_bytes_;
    std::uint64_t total_ = 0;
    Fd cached_;  // the folder last opened by parent_of
    std::string cached_path_;
    std::vector<std::pair<std::string, Names>> links_;
    std::vector<std::pair<std::string, unsigned>> modes_;
};

}  // namespace

Result<void> unpack(int fd, const fs::path& dest, const UnpackOptions& options) {
    Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return fail(fmt::format("无法打开 {}: {}", shown(dest.native()), os_error(errno)));
    Archive a(archive_read_new());
    if (!a) return fail("libarchive 无法初始化");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_fd(a.get(), fd, 128 * 1024) != ARCHIVE_OK)
        return fail(fmt::format("更新包无法解包: {}", archive_error_string(a.get())));
    Writer writer(std::move(root), options.max_bytes);
    for (;;) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN)
            return fail(fmt::format("更新包无法解包: {}", archive_error_string(a.get())));
        TRY(writer.entry(a.get(), e));
        if (options.entry_done) options.entry_done();
    }
    return writer.finish();
}

}  // namespace korvo::update
