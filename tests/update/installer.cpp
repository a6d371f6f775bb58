// Runs one install in a process of its own, for the tests that kill it or run it as another user:
//   update_installer MANIFEST_URL PUBKEY VERSION PREFIX [--kill-at STAGE:COUNT] [--as-nobody]
// With --kill-at the process sends itself SIGKILL at the first point an install passes of that
// stage (D downloading, V verified, U unpacking, N unpacked, S swapping, W swapped) whose count
// is at least COUNT (bytes downloaded, entries unpacked, renames done). With --as-nobody a process
// started as root runs as the user "nobody" (uid and gid 65534).
// Prints "points P..." (every point passed, as STAGE:COUNT), then "restart PATH" on success or
// the error text on failure (exit status 1).

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "update/update.hpp"

int main(int argc, char** argv) {
    using namespace korvo;
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: %s MANIFEST_URL PUBKEY VERSION PREFIX [--kill-at N] [--as-nobody]\n",
                     argv[0]);
        return 2;
    }
    char kill_stage = 0;
    unsigned long long kill_count = 0;
    for (int i = 5; i < argc; ++i) {
        if (std::strcmp(argv[i], "--kill-at") == 0 && i + 1 < argc) {
            kill_stage = argv[++i][0];
            kill_count = std::strtoull(argv[i] + 2, nullptr, 10);
        } else if (std::strcmp(argv[i], "--as-nobody") == 0 && ::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0) {
                std::perror("dropping to nobody");
                return 2;
            }
        }
    }
    update::Config config{.manifest_url = argv[1],
                          .pubkey = argv[2],
                          .version = argv[3],
                          .platform = update::platform_key(),
                          .require_signed_version = true};
    std::string points;
    std::string restarted;
    auto r =
        update::install(config, {.prefix = argv[4],
                                 .restart = [&](const std::filesystem::path& p) { restarted = p; },
                                 .max_bytes = std::uint64_t{1} << 30,
                                 .checkpoint =
                                     [&](update::Stage stage, std::uint64_t count) {
                                         char letter = "DVUNSW"[static_cast<int>(stage)];
                                         points += fmt::format(" {}:{}", letter, count);
                                         if (letter == kill_stage && count >= kill_count)
                                             ::raise(SIGKILL);
                                     }});
    std::printf("points%s\n", points.c_str());
    if (!r) {
        std::printf("%s\n", r.error().c_str());
        return 1;
    }
    std::printf("restart %s\n", restarted.c_str());
    return 0;
}
