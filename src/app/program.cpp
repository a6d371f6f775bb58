#include "app/program.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "app/preview_commands.hpp"
#include "app/settings.hpp"
#include "app/tray.hpp"
#include "app/web.hpp"
#include "base/fdlimit.hpp"
#include "exec/osopen.hpp"
#include "exec/proctree.hpp"
#include "exec/reaper.hpp"
#include "link/credentials.hpp"
#include "link/hub.hpp"
#include "link/machine.hpp"
#include "link/rpc.hpp"
#include "link/ws.hpp"
#include "manifest/appconfig.hpp"
#include "manifest/build.hpp"
#include "preview/previewtls.hpp"
#include "preview/tunnel.hpp"
#include "serve/host.hpp"
#include "serve/router.hpp"
#include "ui/camera.hpp"
#include "ui/dispatch.hpp"
#include "ui/instance.hpp"

namespace korvo {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

[[noreturn]] void stop_program(std::string_view why) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(why.size()), why.data());
    std::abort();
}

// The hub's events go to every window whose page listens.
class WindowEvents final : public state::Events {
public:
    explicit WindowEvents(ui::Application& app) : app_(app) {}
    void emit(std::string_view event, const nlohmann::json& payload) override {
        app_.emit(std::string(event), payload);
    }

private:
    ui::Application& app_;
};

// os.open through the desktop's default handlers, which belong to the main thread.
class DesktopOpener final : public osopen::Opener {
public:
    explicit DesktopOpener(ui::Application& app) : app_(app) {}
    Result<void> open(const fs::path& path) override {
        std::error_code ec;
        if (!fs::exists(path, ec)) return fail(fmt::format("ENOENT: {}", path.string()));
        return ui::call([&] { return app_.opener().open_path(path.string()); });
    }

private:
    ui::Application& app_;
};

// The configuration is built on a thread of its own with an 8 MiB stack, as the window shell
// expects of it; a failure there ends the process with status 101.
appconfig::AppContext build_context() {
    struct Job {
        std::optional<appconfig::AppContext> context;
        std::string error;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* j = static_cast<Job*>(arg);
            try {
                j->context = appconfig::make_app_context();
            } catch (const std::exception& e) {
                j->error = e.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) stop_program(fmt::format("the configuration thread could not be started: {}", std::strerror(rc)));
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "the application configuration could not be built: %s\n", job.error.c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*job.context);
}

}  // namespace

update::Emit update_events(ui::Application& app) {
    return [&app](std::string_view event, const nlohmann::json& payload) { app.emit(std::string(event), payload); };
}

namespace {

template <class T>
T& registered(const std::shared_ptr<T>& p, std::string_view what) {
    if (!p) stop_program(fmt::format("{} is not registered", what));
    return *p;
}

}  // namespace

// ---- directories ---------------------------------------------------------------------------------

Result<fs::path> data_dir(const std::string& identifier) {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg) / identifier;
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else {
        struct passwd pw {};
        struct passwd* found = nullptr;
        char buf[4096];
        if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) home = found->pw_dir;
    }
    if (home.empty() || !fs::path(home).is_absolute()) return fail("the application data directory cannot be resolved");
    return fs::path(home) / ".local" / "share" / identifier;
}

Result<fs::path> program_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return exe;
}

Result<fs::path> resource_dir() {
    auto exe = program_path();
    if (!exe) return fail(fmt::format("the resource directory cannot be resolved: {}", exe.error()));
    return exe->parent_path().parent_path() / "lib" / "korvo-desktop";
}

// ---- start-up ------------------------------------------------------------------------------------

Result<void> setup_app(Program& program) {
    ui::Application& app = program.app;
    ui::Registry& reg = app.registry();
    const std::string& identifier = app.context().identifier;
    auto data = [&]() -> Result<fs::path> { return data_dir(identifier); };
    auto ex = program.runtime.executor();

    // 1. Tunnels, and the task that reopens the saved ones.
    auto tunnels = std::make_shared<tunnel::Tunnels>(TRY(data()) / "tunnels.json", ex);
    asio::co_spawn(ex, [tunnels]() -> asio::awaitable<void> { co_await tunnels->restore(); }, asio::detached);
    reg.tunnels = tunnels;

    // 2. The preview certificate; a consent recorded by an earlier run is given to the webviews
    // again, off the main thread, since it asks the keyring.
    auto preview = make_preview_tls(app, TRY(data()) / "preview-tls");
    // Without a thread for it (the user's process limit), the pool's starter or the start-up
    // asks the keyring itself.
    auto allow = [preview] { preview->allow_recorded(); };
    if (!async::pool().submit(allow, [allow](std::string) { allow(); })) allow();
    reg.preview_tls = preview;

    // 3. The credential store.
    reg.credentials = std::make_shared<credentials::Keychain>();

    // 4-7. Settings, the machine's facts and the hub.
    auto settings = std::make_shared<settings::Store>(TRY(data()) / "settings.json");
    settings::Settings current = settings->get();
    auto events = std::make_shared<WindowEvents>(app);
    auto hub = std::make_shared<state::Hub>(events, machine::facts(current.workspace_root), current.workspace_root,
                                            [](const fs::path& root) { return machine::facts(root); });
    if (const auto& error = settings->load_error())
        hub->activity("warn", "settings", fmt::format("设置文件读不出来, 已按缺省: {}", *error));

    // 8. Start at login follows the setting.
    apply_autostart(app, *hub, settings->get().autostart);

    // 9. The settings become visible to the window commands.
    reg.settings = settings;

    // 10-11. The managed runtime among the resources, and the execution host.
    fs::path resources = TRY(resource_dir());
    runtime::Runtime tools(resources / "runtime");
    tools.link_system_tools();
    auto host = std::make_shared<host::Host>(std::move(tools), TRY(data()) / "bin");

    // 12. The page-screenshot camera works in a hidden window of this application; it takes the
    // console script from the shared cache when it first needs it.
    host->camera.attach(ui::camera_shell(app), [&app]() -> std::optional<std::string> {
        auto console = app.registry().console_script;
        if (!console) return std::nullopt;
        auto script = console->get();
        if (!script) return std::nullopt;
        return **script;
    });

    // 13. The command-line launcher.
    if (auto installed = host->runtime.install_cli(host->bin_dir); !installed)
        hub->activity("warn", "install_cli", installed.error());

    // 14. Background tasks: the idle reaper, the state refresh.
    asio::co_spawn(
        ex,
        reaper::run(host,
                    [hub](const std::vector<std::string>& stopped) {
                        hub->activity("info", "jobs_reaped",
                                      fmt::format("空闲太久, 停掉 {} 个后台任务", stopped.size()));
                    }),
        asio::detached);
    asio::co_spawn(ex, state::track_state(hub, state::view_of(host->jobs)), asio::detached);
    asio::co_spawn(ex, update::watch(program.update, update_events(app), hub), asio::detached);

    // 15.
    reg.hub = hub;
    reg.host = host;

    // What every connection start needs.
    program.shared = Shared{
        .state = reg.app_state,
        .link =
            ws::Deps{
                .executor = ex,
                .api_origin = std::string(build::api_origin()),
                .workspace_root = [settings] { return fs::path(settings->get().workspace_root); },
                .hub = hub,
                .events = events,
                .credentials = reg.credentials,
                .tunnels = tunnels,
                .handle = rpc::dispatcher(host, std::make_shared<DesktopOpener>(app)),
                .quick = rpc::never_blocks,
                .reap_orphans = [host](const fs::path& root) { host->reap_orphans(root); },
                .timing = {},
                .sleep = {},
            },
        .settings = settings,
        .host = host,
        .stop_daemons = {},
        .device_name = {},
    };

    // 16. The web origin's pages may call the window commands from the main window.
    boost::urls::url origin = web::origin();
    if (auto added = app.add_capability(web::remote_capability(origin)); !added) return fail(added.error());

    // 17-19. Whether the platform answers, and its console script when it does.
    bool reachable = web::probe(web::serialize_origin(origin));
    auto console = std::make_shared<web::ConsoleScript>(origin);
    std::optional<std::string> script;
    if (reachable) {
        if (auto got = console->get(); got) {
            script = **got;
        } else {
            hub->activity("warn", "console_script", got.error());
        }
    }
    reg.console_script = console;

    // 20. The main window, with the application menu of a labelled build.
    if (auto window = web::open_main_window(app, web::entry_url(reachable, origin), script); !window)
        return fail(window.error());
    TRY(app_menu(app, web::environment_label(), web::serialize_origin(origin)));

    // 21. The tray.
    TRY(tray::build(app));

    // 22. The global shortcut.
    if (auto registered = register_shortcuts(app); !registered)
        hub->activity("warn", "global_shortcut", registered.error());
    return {};
}

// ---- events ----------------------------------------------------------------------------------------

void handle_window_event(ui::Application& app, ui::Window& window, ui::WindowEvent& event) {
    if (event.kind != ui::WindowEvent::Kind::CloseRequested || window.label() != "main") return;
    settings::Settings s = registered(app.registry().settings, "the settings store").get();
    if (s.keep_tray_on_close) {
        event.prevent_close();
        window.hide();
        return;
    }
    app.exit(0);
}

void handle_run_event(ui::Application& app, const ui::RunEvent& event) {
    if (event.kind != ui::RunEvent::Kind::Exit) return;
    host::Host& host = registered(app.registry().host, "the execution host");
    host.jobs->shutdown();
    host.daemons.shutdown();
    proctree::GLOBAL.kill_all();
}

void on_second_instance(ui::Application& app) { tray::show_main(app); }

// ---- the program -------------------------------------------------------------------------------------

int run(int argc, char** argv) {
    // Before anything opens a descriptor or starts a child: local connections to the fronts and
    // tunnels must not run the program out of descriptors at a desktop's usual 1,024, while the
    // children it starts keep that limit (see base/fdlimit.hpp).
    fdlimit::raise();
    appconfig::AppContext context = build_context();
    std::string identifier = context.identifier;

    // One program per data folder: its lock decides, whatever the environment of this launch.
    auto data = data_dir(identifier);
    if (!data) {
        std::fprintf(stderr, "%s\n", data.error().c_str());
        return 1;
    }
    auto acquired = ui::Instance::acquire(identifier, {}, *data);
    if (!acquired) {
        std::fprintf(stderr, "%s\n", acquired.error().c_str());
        return 1;
    }
    if (std::holds_alternative<ui::Instance::Secondary>(*acquired)) return 0;
    std::optional<ui::Instance> instance(std::move(std::get<ui::Instance>(*acquired)));

    // The window manager groups the program's windows by this name (the desktop entry's
    // StartupWMClass).
    g_set_prgname("korvo-desktop");
    async::Runtime runtime;
    std::unique_ptr<ui::Application> built;
    try {
        built = std::make_unique<ui::Application>(std::move(context),
                                                  ui::Options{.data_dir = *data, .opener = {}});
    } catch (const ui::NoDisplay& e) {
        std::fprintf(stderr, "korvo-desktop needs a graphical session: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the application could not be built: %s\n", e.what());
        return 1;
    }
    ui::Application& app = *built;
    Program program{.app = app,
                    .runtime = runtime,
                    .shared = {},
                    .update = update::config_of(app.context()),
                    .restart_into = {},
                    .unanswered = {}};
    // What an update left beside the installation folder when it was interrupted or done.
    if (auto exe = program_path(); exe) (void)update::clean_leftovers(update::prefix_of(*exe));
    app.registry().app_state = std::make_shared<ws::AppState>();

    instance->watch([&app](std::vector<std::string>, std::string) { on_second_instance(app); });
    app.on_setup([&program](ui::Application&) { return setup_app(program); });
    app.on_window_event([&app](ui::Window& w, ui::WindowEvent& e) { handle_window_event(app, w, e); });
    app.on_run_event([](ui::Application& a, const ui::RunEvent& e) { handle_run_event(a, e); });
    app.on_invoke([&program](ui::Invoke& inv) { return dispatch_command(program, inv); });

    // Logout, kill and Ctrl+C ask for the same orderly exit as the tray's quit.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            sig,
            [](gpointer a) -> gboolean {
                static_cast<ui::Application*>(a)->exit(0);
                return G_SOURCE_CONTINUE;
            },
            &app);
    }

    int code = app.run();
    // The exit handler killed every job's group; their waiters still finish the records (the
    // group markers go) before the process ends, for at most a moment.
    if (auto host = app.registry().host) {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
             !host->jobs->idle() && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Other work that is still running (a request waiting on a long command, the link) is not
    // waited for: every file the program keeps is written whole.
    instance.reset();
    std::fflush(nullptr);
    if (program.restart_into) {
        // An installed update: the process becomes the new program, with the same arguments and
        // environment, now that the data folder's lock is free for it.
        std::vector<char*> args{const_cast<char*>(program.restart_into->c_str())};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        // The new program starts from the limit this one started with, and raises it itself.
        fdlimit::restore();
        ::execv(program.restart_into->c_str(), args.data());
        std::fprintf(stderr, "the new version could not be started: %s\n", std::strerror(errno));
        std::fflush(stderr);
    }
    std::_Exit(code);
}

}  // namespace korvo
