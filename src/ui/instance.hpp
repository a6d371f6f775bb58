#pragma once
// One running instance per data folder. An exclusive lock on "instance.lock" in the application
// data directory decides which launch is the instance, whatever the environment of each launch
// says (a launch from ssh, su or cron may lack $XDG_RUNTIME_DIR): only the holder listens, and
// only the holder replaces whatever was left at its socket's place. The socket only carries the
// hand-over: the holder listens on "instance.sock" in a folder of its own (mode 0700) and writes
// that path into the lock file; a later launch reads it there, tells the holder its arguments and
// working directory, and then ends. Both sides check that the other one is this user
// (SO_PEERCRED), so another local user can neither take the first launch's place nor hear its
// arguments. The socket is bound and reached through a short name of its folder
// (/proc/self/fd/N), so a folder of any length works.
//
// Main thread (the watch runs on the GLib main loop).

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/handle.hpp"
#include "base/result.hpp"

namespace korvo::ui {

class Instance {
public:
    using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

    // What a later launch does: the message was delivered, the caller should exit 0.
    struct Secondary {};

    // Where the lock and the socket go.
    struct Places {
        // The user's runtime directory ($XDG_RUNTIME_DIR). The socket's folder goes there
        // ("<identifier>/") only when it is a directory of this user that nobody else may enter
        // (mode 0700). Empty: none.
        std::filesystem::path runtime;
        // The application data directory: it holds the lock, and the socket's folder ("run/")
        // when the runtime directory is not used. Made (mode 0700) when missing, and used only
        // when it is this user's and nobody else may write in it.
        std::filesystem::path data;

        // From the environment: $XDG_RUNTIME_DIR, and "$XDG_DATA_HOME/<identifier>" (default
        // "$HOME/.local/share/<identifier>"; relative values are ignored, as the XDG rules say).
        static Places of_environment(const std::string& identifier);
        // The same rules over given values of XDG_RUNTIME_DIR, XDG_DATA_HOME and HOME (null: unset).
        static Places of(const char* runtime_dir, const char* data_home, const char* home,
                         const std::string& identifier);
    };

    // Becomes the instance of the data folder `data`, or hands our arguments to the one that
    // holds it; the runtime directory comes from the environment.
    static Result<std::variant<Instance, Secondary>> acquire(const std::string& identifier,
                                                             const std::vector<std::string>& args,
                                                             const std::filesystem::path& data);
    // A launch that finds the lock held but cannot reach the holder yet (it is still starting)
    // tries again for a few seconds, then fails with a text that says so.
    static Result<std::variant<Instance, Secondary>> acquire(const std::string& identifier,
                                                             const std::vector<std::string>& args,
                                                             const Places& places);

    Instance(Instance&&) noexcept;
    Instance& operator=(Instance&&) = delete;
    // Stops listening, removes the socket file (when it is still this instance's) and then
    // releases the lock.
    ~Instance();

    // Calls `handler` on the main loop for every later launch of this user.
    void watch(Handler handler);

    // The socket file this instance listens on.
    const std::filesystem::path& socket_path() const { return path_; }

private:
    Instance(Fd lock, Fd dir, Fd fd, std::filesystem::path path, ino_t inode)
        : lock_(std::move(lock)),
          dir_(std::move(dir)),
          fd_(std::move(fd)),
          path_(std::move(path)),
          inode_(inode) {}
    Fd lock_;  // the lock file, locked while this instance lives
    Fd dir_;   // the socket's folder (O_PATH)
    Fd fd_;    // the listening socket
    std::filesystem::path path_;
    ino_t inode_ = 0;
    unsigned source_ = 0;
    std::unique_ptr<Handler> handler_;
};

}  // namespace korvo::ui
