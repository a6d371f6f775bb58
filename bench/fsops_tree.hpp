#pragma once
// The tree of 100,000 files that the find and size benchmarks walk: 10 top folders of 10 folders
// of 1,000 files each, with sizes set by truncation (sparse, so building it is quick).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/handle.hpp"

namespace korvo::bench {

inline void build_tree(const std::filesystem::path& root) {
    int n = 0;
    for (int a = 0; a < 10; ++a) {
        for (int b = 0; b < 10; ++b) {
            auto dir = root / ("top" + std::to_string(a)) / ("mid" + std::to_string(b));
            std::filesystem::create_directories(dir);
            for (int c = 0; c < 1000; ++c, ++n) {
                char name[64];
                std::snprintf(name, sizeof name, "file_%06d.txt", n);
                Fd fd(::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                if (!fd || ::ftruncate(fd.get(), n % 10007) != 0)
                    throw std::runtime_error("cannot create the tree");
            }
        }
    }
}

}  // namespace korvo::bench
