// The program's entry: answers --help and --version without starting anything, else runs the
// desktop companion.

#include <cstdio>
#include <cstring>

#include "app/program.hpp"
#include "manifest/build.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: korvo-desktop [--help | --version]\n"
    "\n"
    "Starts the desktop companion: a tray application whose main window shows the platform's web\n"
    "page. A second launch shows the running companion's main window and exits.\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
            std::printf("korvo-desktop %.*s\n", static_cast<int>(korvo::build::version.size()),
                        korvo::build::version.data());
            return 0;
        }
        std::fprintf(stderr, "korvo-desktop: unknown option %s\n\n%s", argv[i], kUsage);
        return 2;
    }
    return korvo::run(argc, argv);
}
