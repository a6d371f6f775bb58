#pragma once
// Unpacking an update package (a gzip-compressed tar) with libarchive into a new folder, with
// every entry checked: the package comes from the network, and an entry that would place
// anything outside that folder fails the whole update.
//
// Refused: absolute names, names with a ".." component, devices, FIFOs and sockets, symbolic
// links that lead outside the folder (followed through the other links of the package, as the
// system would), hard links to anything but a regular file of the package, an entry that would
// be written through a link or over an earlier entry, and more content than the size cap allows.
// Nothing is ever written through a link, so a refused package has written only inside the folder.
//
// Files keep their permission bits (set-id bits dropped) and modification times; folders are
// always writable by their owner so that the folder can be removed again. Blocking; any thread.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/result.hpp"

namespace korvo::update {

struct UnpackOptions {
    // The most content the package may unpack to, counting every file's size.
    std::uint64_t max_bytes = 0;
    // Called after every entry written (crash-safety tests stop the process here).
    std::function<void()> entry_done;
};

// Reads the package from `fd` (from its current offset) into `dest`, a folder the caller made.
// What the caller put there stays; an entry of the same name is refused. On failure `dest` may
// hold part of the package: the caller removes it.
Result<void> unpack(int fd, const std::filesystem::path& dest, const UnpackOptions& options);

}  // namespace korvo::update
