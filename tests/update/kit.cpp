#include "update/kit.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/sysmacros.h>

#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/handle.hpp"
#include "exec/proctree.hpp"

namespace korvo::testing {

namespace fs = std::filesystem;

namespace {

using Writer = std::unique_ptr<archive, Free<archive_write_free>>;
using ArchiveEntry = std::unique_ptr<archive_entry, Free<archive_entry_free>>;

la_ssize_t append(archive*, void* out, const void* data, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
    return static_cast<la_ssize_t>(n);
}

void must(bool ok, std::string_view what) {
    if (!ok) throw std::runtime_error(std::string(what));
}

void run(const std::string& program, std::vector<std::string> args) {
    proctree::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    auto got = proctree::collect(std::move(cmd),
                                 {.timeout = std::chrono::seconds(60), .merge_stderr = true});
    if (!got || got->exit_code != 0)
        throw std::runtime_error(program + " failed: " + (got ? got->output : got.error()));
}

std::string sha256(std::string_view bytes) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

}  // namespace

std::string tar_gz(const std::vector<Entry>& entries) {
    std::string out;
    Writer w(archive_write_new());
    must(archive_write_set_format_pax_restricted(w.get()) == ARCHIVE_OK, "tar format");
    must(archive_write_add_filter_gzip(w.get()) == ARCHIVE_OK, "gzip filter");
    must(archive_write_open(w.get(), &out, nullptr, &append, nullptr) == ARCHIVE_OK, "open");
    for (const auto& e : entries) {
        ArchiveEntry ae(archive_entry_new());
        archive_entry_set_pathname(ae.get(), e.name.c_str());
        archive_entry_set_perm(ae.get(), e.mode);
        archive_entry_set_mtime(ae.get(), 1'700'000'000, 0);
        switch (e.kind) {
            case Entry::Kind::File:
                archive_entry_set_filetype(ae.get(), AE_IFREG);
                archive_entry_set_size(ae.get(), static_cast<la_int64_t>(e.content.size()));
                break;
            case Entry::Kind::Dir:
                archive_entry_set_filetype(ae.get(), AE_IFDIR);
                break;
            case Entry::Kind::Symlink:
                archive_entry_set_filetype(ae.get(), AE_IFLNK);
                archive_entry_set_symlink(ae.get(), e.content.c_str());
                break;
            case Entry::Kind::Hardlink:
                archive_entry_set_filetype(ae.get(), AE_IFREG);
                archive_entry_set_hardlink(ae.get(), e.content.c_str());
                archive_entry_set_size(ae.get(), 0);
                break;
            case Entry::Kind::Fifo:
                archive_entry_set_filetype(ae.get(), AE_IFIFO);
                break;
            case Entry::Kind::CharDevice:
                archive_entry_set_filetype(ae.get(), AE_IFCHR);
                archive_entry_set_rdev(ae.get(), makedev(1, 3));
                break;
        }
        must(archive_write_header(w.get(), ae.get()) == ARCHIVE_OK, "entry header");
        if (e.kind == Entry::Kind::File && !e.content.empty())
            must(archive_write_data(w.get(), e.content.data(), e.content.size()) ==
                     static_cast<la_ssize_t>(e.content.size()),
                 "entry data");
    }
    must(archive_write_close(w.get()) == ARCHIVE_OK, "close");
    return out;
}

std::vector<Entry> installation(std::string_view version) {
    using K = Entry::Kind;
    std::vector<Entry> entries{
        {K::Dir, "bin", "", 0755},
        {K::File, "bin/korvo-desktop",
         fmt::format("#!/bin/sh\nprintf 'korvo-desktop %s\\n' '{}' > \"$KORVO_TEST_RAN\"\n",
                     version),
         0755},
        {K::Dir, "lib", "", 0755},
        {K::Dir, "lib/korvo-desktop", "", 0755},
        {K::File, "lib/korvo-desktop/self-contained", "", 0644},
        {K::File, "lib/korvo-desktop/VERSION", std::string(version) + "\n", 0644},
        {K::Symlink, "lib/korvo-desktop/current", "VERSION", 0777},
        {K::File, "share/applications/cn.orvelstrand.korvo.desktop.desktop",
         "[Desktop Entry]\nType=Application\nName=Korvo\nExec=korvo-desktop\n", 0644},
        {K::Symlink, "share/korvo-desktop", "../lib/korvo-desktop", 0777},
    };
    // The marker lists every entry of the package, as the build writes it.
    std::string listed = "# The package's entries:\n";
    for (const auto& e : entries) listed += e.name + "\n";
    entries[4].content = listed;
    return entries;
}

void lay_out(const fs::path& dir, const std::vector<Entry>& entries) {
    fs::create_directories(dir);
    for (const auto& e : entries) {
        auto p = dir / e.name;
        fs::create_directories(p.parent_path());
        switch (e.kind) {
            case Entry::Kind::File:
                TempDir::write_file(p, e.content);
                fs::permissions(p, static_cast<fs::perms>(e.mode));
                break;
            case Entry::Kind::Dir:
                fs::create_directories(p);
                fs::permissions(p, static_cast<fs::perms>(e.mode));
                break;
            case Entry::Kind::Symlink:
                fs::create_symlink(e.content, p);
                break;
            default:
                throw std::runtime_error("lay_out makes files, folders and links only");
        }
    }
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        auto rel = fs::relative(it->path(), dir).string();
        auto st = it->symlink_status();
        auto mode = fmt::format("{:o}", static_cast<unsigned>(st.permissions()));
        switch (st.type()) {
            case fs::file_type::directory:
                out[rel] = "dir " + mode;
                break;
            case fs::file_type::regular:
                out[rel] = "file " + mode + " " + sha256(read_file(it->path()));
                break;
            case fs::file_type::symlink:
                out[rel] = "link " + fs::read_symlink(it->path()).string();
                break;
            default:
                out[rel] = "other";
        }
    }
    return out;
}

Signer::Signer() {
    run("minisign",
        {"-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
}

std::string Signer::pubkey() const {
    return base64::encode(read_file(dir_ / "key.pub"));
}

std::string Signer::sign(std::string_view bytes, std::string_view comment, bool legacy) const {
    auto file = dir_.write("package.tar.gz", bytes);
    auto sig = dir_ / "package.tar.gz.minisig";
    std::vector<std::string> args{"-S",         "-s",          (dir_ / "key.sec").string(),
                                  "-m",         file.string(), "-x",
                                  sig.string(), "-t",          std::string(comment)};
    if (legacy) args.push_back("-l");
    run("minisign", std::move(args));
    return read_file(sig);
}

std::string trusted_comment(std::string_view file, std::string_view version) {
    return fmt::format("timestamp:1700000000\tfile:{}\tversion:{}", file, version);
}

}  // namespace korvo::testing
