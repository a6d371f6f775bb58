#include "support/fakeruntime.hpp"

namespace korvo::testing {

namespace fs = std::filesystem;

namespace {

void script(const fs::path& p, const char* name) {
    fs::create_directories(p.parent_path());
    std::string text = std::string("#!/bin/sh\necho \"fake ") + name +
                       " $*\"\necho \"PATH=$PATH\"\necho \"GIT_TERMINAL_PROMPT=$GIT_TERMINAL_PROMPT\"\n";
    TempDir::write_file(p, text);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace

FakeRuntime::FakeRuntime() : root_(dir_.path() / "runtime") {
    script(python(), "python3");
    script(git(), "git");
    fs::create_directories(root_ / "git" / "libexec" / "git-core");
    fs::create_directories(root_ / "git" / "share" / "git-core" / "templates");
    TempDir::write_file(root_ / "korvo" / "korvo.py", "print('korvo')\n");
}

}  // namespace korvo::testing
