// A helper program for the crash-safety test: rewrites settings.json or tunnels.json for ever,
// alternating between two contents, until it is killed. It writes one byte to standard output
// after its first complete write, so that the test kills it only once the file exists.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <boost/asio/io_context.hpp>

#include "app/settings.hpp"
#include "preview/tunnel.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: rewriter settings|tunnels FILE\n");
        return 2;
    }
    const std::string kind = argv[1];
    const std::filesystem::path file = argv[2];
    bool told = false;
    auto tell = [&] {
        if (!told) {
            told = true;
            (void)::write(1, "w", 1);
        }
    };
    if (kind == "settings") {
        korvo::settings::Store store(file);
        for (unsigned i = 0;; ++i) {
            if (!store.update({.autostart = i % 2 == 1, .notify_on_done = i % 2 == 0})) return 1;
            tell();
        }
    }
    boost::asio::io_context io;
    korvo::tunnel::Tunnels tunnels(file, io.get_executor());
    const korvo::tunnel::Table a{{"db:5432", 41001}, {"web:80", 41002}};
    const korvo::tunnel::Table b{{"db:5432", 42001}, {"web:80", 42002}, {"cache:6379", 42003}};
    for (unsigned i = 0;; ++i) {
        if (!tunnels.save(i % 2 ? b : a)) return 1;
        tell();
    }
}
