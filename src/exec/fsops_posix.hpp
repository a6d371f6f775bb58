#pragma once
// The POSIX building blocks shared by the file operations. Internal to src/exec/fsops*.cpp.

#include <dirent.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "base/handle.hpp"
#include "base/result.hpp"

namespace korvo::fsops::posix {

using Dir = std::unique_ptr<DIR, Free<::closedir>>;

// Runs a handler body and turns an escaping exception (an allocation failure, a JSON type error
// we did not foresee) into the request's error text: a handler never throws.
template <class F>
Reply guarded(F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("unknown error");
    }
}

// Opens a file without blocking on a FIFO that has no peer, then makes the descriptor blocking
// again for the reads and writes. Sets errno and gives an empty Fd on failure.
Fd open_file(const char* path, int flags, unsigned mode = 0);

// Reads from the descriptor's position to the end of the file; 0 or the errno of a failed read.
int read_rest(int fd, std::string& out, std::size_t size_hint);

// Creates a directory and every missing parent (mode 0777 before the umask). An existing
// directory (links followed) is success; 0 or an errno.
int make_dirs(const std::string& path);

// A directory path joined with an entry name, as path joining does: no separator is added after
// an empty path or one that already ends in "/".
std::string join(std::string_view dir, std::string_view name);

inline bool dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace korvo::fsops::posix
