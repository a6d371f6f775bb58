#pragma once
// What the update tests share: update packages made with libarchive (any entry, including the
// ones the updater must refuse), throw-away minisign keys made with the minisign program, an
// installation folder of the program's own, and a snapshot of a folder to compare byte for byte.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/tempdir.hpp"

namespace korvo::testing {

struct Entry {
    enum class Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice };
    Kind kind = Kind::File;
    std::string name{};
    std::string content{};  // a file's bytes, or a link's target
    unsigned mode = 0644;
};

// A gzip-compressed tar (pax) of the entries, in the given order.
std::string tar_gz(const std::vector<Entry>& entries);

// The entries of an installation folder of the given version: bin/korvo-desktop (a shell script
// that writes "korvo-desktop <version>" to the file named by $KORVO_TEST_RAN), the marker
// lib/korvo-desktop/self-contained listing every entry, lib/korvo-desktop/VERSION, a desktop
// entry and two links.
std::vector<Entry> installation(std::string_view version);

// Writes the entries as files below `dir`.
void lay_out(const std::filesystem::path& dir, const std::vector<Entry>& entries);

// Every entry below a folder (links not followed): relative path -> kind, mode and content or
// link target. Equal snapshots mean byte-identical folders.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir);

// The names directly in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// Where the test platform serves the update manifest.
inline constexpr std::string_view kManifest = "/desktop/latest.json";

// A throw-away minisign key pair made by the minisign program.
class Signer {
  public:
    Signer();
    // Base64 of the public-key file, as the build holds it.
    std::string pubkey() const;
    // The ".minisig" text of `bytes` with this trusted comment: pre-hashed, or plain (legacy).
    std::string sign(std::string_view bytes, std::string_view trusted_comment,
                     bool legacy = false) const;

  private:
    TempDir dir_;
};

// "timestamp:<n>\tfile:<name>\tversion:<v>"
std::string trusted_comment(std::string_view file, std::string_view version);

}  // namespace korvo::testing
