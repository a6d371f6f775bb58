// The install: download beside the installation folder, verify, unpack into <prefix>.new, swap
// it with the installation folder in one rename, then restart.
//
// At every moment the installation folder is the old one or the new one, complete: the download
// is a file without a name (it vanishes with the process), the new folder is unpacked under
// another name, and the two folders change places in one atomic exchange. What an interrupted
// install leaves (<prefix>.new, <prefix>.old) carries the updater's mark and is removed at the
// next start; nothing without that mark is ever moved or removed.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/handle.hpp"
#include "base/oserror.hpp"
#include "base/text.hpp"
#include "update/fetch.hpp"
#include "update/signature.hpp"
#include "update/unpack.hpp"
#include "update/update.hpp"

namespace korvo::update {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = "lib/korvo-desktop/self-contained";
constexpr std::string_view kProgram = "bin/korvo-desktop";
// The updater's mark on the folders it makes beside the installation: only a folder holding it
// is ever removed. It lives at the top of the folder and never in a package.
constexpr std::string_view kMark = ".korvo-desktop-update";
constexpr std::string_view kMarkText =
    "This folder was left by an update of korvo-desktop; the program removes it when it next "
    "starts.\n";

// Only one install at a time: a second would unpack into the same <prefix>.new.
std::mutex installing;

fs::path sibling(const fs::path& prefix, std::string_view suffix) {
    return prefix.parent_path() / (prefix.filename().native() + std::string(suffix));
}

std::string shown(const fs::path& p) {
    return text::lossy(p.native());
}

// The folder as an absolute path without a trailing separator, so that its siblings are named
// from its own name.
fs::path normal(const fs::path& prefix) {
    auto p = fs::absolute(prefix).lexically_normal();
    if (p.filename().empty()) p = p.parent_path();
    return p;
}

Result<PublicKey> builtin_key(const Config& config) {
    auto file = base64::decode(config.pubkey);
    if (!file) return fail(fmt::format("内置更新公钥无效: {}", file.error()));
    auto key = parse_public_key(*file);
    if (!key) return fail(fmt::format("内置更新公钥无效: {}", key.error()));
    return *key;
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// A folder the updater made: a real folder (not a link) with the mark at its top.
bool marked(const fs::path& dir) {
    std::error_code ec;
    return is_dir(dir) && fs::symlink_status(dir / kMark, ec).type() == fs::file_type::regular;
}

Result<void> mark(const fs::path& dir) {
    auto file = dir / kMark;
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return fail(fmt::format("无法标记 {}: {}", shown(dir), os_error(errno)));
    if (::write(fd.get(), kMarkText.data(), kMarkText.size()) < 0)
        return fail(fmt::format("无法标记 {}: {}", shown(dir), os_error(errno)));
    return {};
}

void unmark(const fs::path& dir) {
    ::unlink((dir / kMark).c_str());
}

// The place of a folder the install makes beside the installation: free, or a leftover of an
// earlier install (removed). Anything else there is the user's, and the install stops.
Result<void> free_place(const fs::path& p) {
    if (!present(p)) return {};
    if (!marked(p))
        return fail(fmt::format(
            "{} 已经存在，它不是更新留下的，更新不会动它：请把它移走或改名，再安装更新",
            shown(p)));
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) return fail(fmt::format("无法删除上次更新留下的 {}: {}", shown(p), os_error(ec)));
    return {};
}

// Every path that may stand in the installation folder: the package's entries as the installed
// marker lists them and as the new package holds them, what the program writes there itself, the
// updater's mark, and every folder above any of these.
std::set<std::string> known_entries(const fs::path& prefix, const fs::path& fresh,
                                    const std::vector<fs::path>& own) {
    std::set<std::string> known{std::string(kMark)};
    auto add = [&](fs::path p) {
        p = p.lexically_normal();
        for (; !p.empty() && p != p.root_path(); p = p.parent_path()) {
            if (!p.has_filename()) continue;
            if (!known.insert(p.native()).second) break;
        }
    };
    std::ifstream listed(prefix / kMarker);
    for (std::string line; std::getline(listed, line);) {
        if (line.empty() || line.starts_with('#')) continue;
        fs::path p(line);
        if (p.is_relative()) add(p);
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(fresh, ec); !ec && it != fs::end(it);
         it.increment(ec))
        add(it->path().lexically_relative(fresh));
    for (const auto& p : own) add(p);
    return known;
}

// The swap moves the whole folder: it must hold nothing that is not the program's, or someone
// else's files would move with it (a folder such as ~/.local holds other programs' data).
Result<void> only_the_program(const fs::path& prefix, const fs::path& fresh,
                              const std::vector<fs::path>& own) {
    const auto known = known_entries(prefix, fresh, own);
    std::vector<std::string> strangers;
    std::error_code ec;
    auto it = fs::recursive_directory_iterator(prefix, ec);
    for (; !ec && it != fs::end(it); it.increment(ec)) {
        auto rel = it->path().lexically_relative(prefix).native();
        if (known.contains(rel)) continue;
        strangers.push_back(rel);
        it.disable_recursion_pending();
        if (strangers.size() == 3) break;
    }
    if (ec) return fail(fmt::format("无法检查安装文件夹 {}: {}", shown(prefix), os_error(ec)));
    if (strangers.empty()) return {};
    std::string named;
    for (const auto& s : strangers) named += (named.empty() ? "" : ", ") + text::lossy(s);
    return fail(fmt::format(
        "安装文件夹 {} 里还有不是本程序的内容 ({} 等)，自动更新会把它们一起换走，所以没有更新。"
        "请下载新版本的安装包，手动解压到这个文件夹来更新",
        shown(prefix), named));
}

Result<void> check_prefix(const fs::path& prefix) {
    if (!self_contained(prefix))
        return fail(
            "这份安装不是自带的安装文件夹，不能自行更新：请用安装它的方式更新"
            "（例如软件包管理器）");
    // The swap renames the folder inside its parent, and the old folder is removed later.
    for (const auto& dir : {prefix.parent_path(), prefix}) {
        if (::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) != 0)
            return fail(fmt::format(
                "安装文件夹 {} 不可写 ({}: {})。由系统软件包安装的程序请用软件包管理器更新",
                shown(prefix), shown(dir), os_error(errno)));
    }
    return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("无法写入下载的更新包: {}", os_error(errno)));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// A file beside the installation folder without a name, so that nothing is left behind when the
// process ends at any point; where the file system cannot make one, a named file removed at once.
Result<Fd> download_file(const fs::path& prefix) {
    Fd fd(::open(prefix.parent_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return fail(fmt::format("无法在 {} 旁边存放更新包: {}", shown(prefix), os_error(errno)));
    // A fresh name, so that no file of the user's is ever opened, let alone emptied.
    std::string part = sibling(prefix, ".part-XXXXXX").native();
    fd.reset(::mkostemp(part.data(), O_CLOEXEC));
    if (!fd) return fail(fmt::format("无法创建 {}: {}", shown(part), os_error(errno)));
    ::unlink(part.c_str());
    return fd;
}

// A plain signature covers the package's bytes, all at once: the file is mapped, not read in.
Result<void> check_plain(const PublicKey& key, const Signature& sig, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(fmt::format("无法读取更新包: {}", os_error(errno)));
    auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) return check_package(key, sig, {});
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return fail(fmt::format("无法读取更新包: {}", os_error(errno)));
    ::madvise(map, size, MADV_SEQUENTIAL);
    auto result = check_package(key, sig, std::span(static_cast<const std::byte*>(map), size));
    ::munmap(map, size);
    return result;
}

// The package must be a whole installation of the program's own, or the next update could not
// run from it.
Result<void> check_tree(const fs::path& dir) {
    std::error_code ec;
    auto program = fs::symlink_status(dir / kProgram, ec);
    if (program.type() != fs::file_type::regular ||
        (program.permissions() & fs::perms::owner_exec) == fs::perms::none)
        return fail(fmt::format("更新包不是完整的安装: 缺少可执行的 {}", kProgram));
    if (fs::symlink_status(dir / kMarker, ec).type() != fs::file_type::regular)
        return fail(fmt::format("更新包不是完整的安装: 缺少 {}", kMarker));
    return {};
}

// Puts `fresh` in the place of `prefix` and the old folder at `old`, which must be free. The
// exchange is one atomic step; only a file system that cannot exchange gets two renames, with
// the old folder put back when the second fails. Both folders carry the mark while they change
// places, so whatever a crash leaves beside the installation is marked; the mark leaves the new
// installation once it is in place (the next start removes it if a crash came first).
Result<void> swap(const fs::path& prefix, const fs::path& fresh, const fs::path& old,
                  const std::function<void(Stage, std::uint64_t)>& checkpoint) {
    auto stage = [&](std::uint64_t renamed) {
        if (checkpoint) checkpoint(Stage::Swapping, renamed);
    };
    stage(0);
    TRY(mark(prefix));
    if (::renameat2(AT_FDCWD, prefix.c_str(), AT_FDCWD, fresh.c_str(), RENAME_EXCHANGE) == 0) {
        stage(1);
        unmark(prefix);
        // What is now at <prefix>.new is the old folder, marked; the next start removes it under
        // either name.
        ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, old.c_str(), RENAME_NOREPLACE);
        return {};
    }
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        if (::renameat2(AT_FDCWD, prefix.c_str(), AT_FDCWD, old.c_str(), RENAME_NOREPLACE) != 0) {
            err = errno;
        } else {
            stage(1);
            if (::rename(fresh.c_str(), prefix.c_str()) == 0) {
                unmark(prefix);
                return {};
            }
            err = errno;
            ::rename(old.c_str(), prefix.c_str());
        }
    }
    unmark(prefix);
    return fail(fmt::format("无法换上新的安装: {}", os_error(err)));
}

}  // namespace

fs::path prefix_of(const fs::path& program) {
    std::error_code ec;
    auto real = fs::weakly_canonical(program, ec);
    return normal((ec ? program : real).parent_path().parent_path());
}

bool self_contained(const fs::path& prefix) {
    std::error_code ec;
    return fs::is_regular_file(prefix / kMarker, ec);
}

Result<void> clean_leftovers(const fs::path& folder) {
    auto prefix = normal(folder);
    if (!self_contained(prefix)) return {};
    // A swap cut short may have left the mark inside the installation itself.
    unmark(prefix);
    std::string errors;
    for (auto suffix : {".new", ".old"}) {
        auto p = sibling(prefix, suffix);
        if (!marked(p)) continue;
        std::error_code ec;
        fs::remove_all(p, ec);
        if (ec)
            errors += fmt::format("{}无法删除 {}: {}", errors.empty() ? "" : "; ", shown(p),
                                  os_error(ec));
    }
    if (!errors.empty()) return fail(std::move(errors));
    return {};
}

Result<void> install(const Config& config, const InstallOptions& options) {
    std::unique_lock lock(installing, std::try_to_lock);
    if (!lock.owns_lock()) return fail("更新正在安装");
    auto stage = [&](Stage s, std::uint64_t count = 0) {
        if (options.checkpoint) options.checkpoint(s, count);
    };

    auto key = TRY(builtin_key(config));
    auto manifest = TRY(newer(config));
    if (!manifest) return fail("已是最新版本");
    auto package = TRY(package_for(*manifest, config.platform));
    const auto prefix = normal(options.prefix);
    TRY(check_prefix(prefix));
    const auto fresh = sibling(prefix, ".new");
    const auto old = sibling(prefix, ".old");
    // The previous version waits beside the folder from the swap until the next start removes
    // it: while it is there, the new version is installed already and only a restart is due.
    if (marked(old))
        return fail(fmt::format("新版本已经装好，重新启动程序后生效 ({} 是上一个版本，启动时删除)",
                                shown(old)));
    TRY(free_place(fresh));
    TRY(free_place(old));

    // Everything about the signature that needs no package bytes is checked before the download.
    auto sig = parse_signature(package.signature);
    if (!sig) return fail(fmt::format("更新包的签名无法读取: {}", sig.error()));
    TRY(check_comment(key, *sig));
    if (config.require_signed_version) {
        auto signed_version = comment_field(sig->trusted_comment, "version");
        if (!signed_version) return fail("更新包的签名没有写明版本");
        if (*signed_version != manifest->version)
            return fail(fmt::format("更新包签名的版本 ({}) 与更新清单的版本 ({}) 不符",
                                    text::lossy(*signed_version), manifest->version));
    }

    auto file = TRY(download_file(prefix));
    const bool prehashed = sig->algorithm == Algorithm::Prehashed;
    Blake2b digest;
    std::uint64_t downloaded = 0;
    auto fetched = get(package.url, {.max_bytes = options.max_bytes},
                       [&](std::string_view piece) -> Result<void> {
                           if (prehashed) digest.update(std::as_bytes(std::span(piece)));
                           TRY(write_all(file.get(), piece));
                           downloaded += piece.size();
                           stage(Stage::Downloading, downloaded);
                           return {};
                       });
    if (!fetched) return fail(fmt::format("更新包下载失败: {}", fetched.error()));

    if (prehashed) {
        auto hash = digest.finish();
        TRY(check_package(key, *sig, std::as_bytes(std::span(hash))));
    } else {
        TRY(check_plain(key, *sig, file.get()));
    }
    stage(Stage::Verified);

    // The new folder is marked before anything is unpacked into it, so that whatever an
    // interrupted install leaves there is known for the updater's own.
    if (::mkdir(fresh.c_str(), 0755) != 0)
        return fail(fmt::format("无法创建 {}: {}", shown(fresh), os_error(errno)));
    std::uint64_t entries = 0;
    auto unpacked = [&]() -> Result<void> {
        TRY(mark(fresh));
        if (::lseek(file.get(), 0, SEEK_SET) != 0)
            return fail(fmt::format("无法读取更新包: {}", os_error(errno)));
        TRY(unpack(file.get(), fresh, {.max_bytes = options.max_bytes, .entry_done = [&] {
                                           stage(Stage::Unpacking, ++entries);
                                       }}));
        TRY(check_tree(fresh));
        TRY(only_the_program(prefix, fresh, options.own_entries));
        stage(Stage::Unpacked);
        return swap(prefix, fresh, old, options.checkpoint);
    }();
    if (!unpacked) {
        std::error_code ec;
        fs::remove_all(fresh, ec);
        return unpacked;
    }
    file.reset();
    stage(Stage::Swapped);
    if (options.restart) options.restart(prefix / kProgram);
    return {};
}

}  // namespace korvo::update
