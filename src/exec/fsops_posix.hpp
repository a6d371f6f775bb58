#pragma once
// The POSIX building blocks shared by the file operations. Internal to src/exec/fsops*.cpp.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Reads from the descriptor's position to the end of the file, or until `most` bytes are read;
// 0 or the errno of a failed read.
int read_rest(int fd, std::string& out, std::size_t size_hint, std::size_t most = SIZE_MAX);

// Creates a directory and every missing parent (mode 0777 before the umask). An existing
// directory (links followed) is success; 0 or an errno.
int make_dirs(const std::string& path);

// A directory path joined with an entry name, as path joining does: no separator is added after
// an empty path or one that already ends in "/".
std::string join(std::string_view dir, std::string_view name);

inline bool dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Visits the tree below the directory `root` depth first with an explicit stack of directory
// paths instead of recursion: the depth of a tree is not limited, and neither the call stack nor
// the open descriptors grow with it. A directory's entries come before those of its
// subdirectories, which are visited in reverse listing order. Entries the listing types as
// directories are descended; every other entry goes to visit(dir, dir_fd, entry), which answers
// whether it is a directory to descend after all (an untyped entry, say). Only the root is
// followed when it is a link, and only with `follow_root`; below it links to directories are
// never followed (O_NOFOLLOW also closes the race of a swapped entry). Unreadable directories
// are skipped.
template <class Visit>
void walk(const std::string& root, bool follow_root, Visit&& visit) {
    std::vector<std::string> stack{root};
    bool at_root = true;
    while (!stack.empty()) {
        std::string dir = std::move(stack.back());
        stack.pop_back();
        const int flags =
            O_RDONLY | O_DIRECTORY | O_CLOEXEC | (at_root && follow_root ? 0 : O_NOFOLLOW);
        at_root = false;
        int fd = ::open(dir.c_str(), flags);
        if (fd < 0) continue;
        Dir d(::fdopendir(fd));
        if (!d) {
            ::close(fd);
            continue;
        }
        while (const dirent* e = ::readdir(d.get())) {
            if (dot_or_dotdot(e->d_name)) continue;
            if (e->d_type == DT_DIR || visit(std::string_view(dir), fd, *e))
                stack.push_back(join(dir, e->d_name));
        }
    }
}

}  // namespace korvo::fsops::posix
