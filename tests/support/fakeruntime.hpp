#pragma once
// A fake managed runtime folder: "python/bin/python3" and "git/bin/git" are small shell scripts
// that print which program ran, its arguments and its environment, so that tool runs and the
// launcher are checked without a real Python or Git.

#include <filesystem>

#include "support/tempdir.hpp"

namespace korvo::testing {

class FakeRuntime {
public:
    FakeRuntime();
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path python() const { return root_ / "python" / "bin" / "python3"; }
    std::filesystem::path git() const { return root_ / "git" / "bin" / "git"; }

private:
    TempDir dir_;
    std::filesystem::path root_;
};

}  // namespace korvo::testing
