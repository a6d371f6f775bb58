// The window commands: the names the web page may call, their arguments, and whether each runs
// on the main thread ("sync": it has answered before dispatch_command returns) or as a task of
// the asynchronous runtime (it answers when the task ends).

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "app/notice.hpp"
#include "app/preview_commands.hpp"
#include "app/program.hpp"
#include "app/settings.hpp"
#include "app/tray.hpp"
#include "app/web.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "exec/runtime.hpp"
#include "link/hub.hpp"
#include "preview/wincapture.hpp"
#include "ui/dispatch.hpp"

namespace korvo {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

template <class T>
Result<T*> need(const std::shared_ptr<T>& p, std::string_view command, std::string_view what) {
    if (!p) return fail(fmt::format("state not managed for `{}` of command `{}`", what, command));
    return p.get();
}

// Starts the command's body as a task; its value or error text is the answer. A body that
// throws answers with the exception's text instead of leaving the page waiting.
template <class Body>
void task(Program& program, ui::Invoke& inv, Body body) {
    asio::co_spawn(program.runtime.executor(), std::move(body),
                   [reply = inv.reply](std::exception_ptr error, Reply outcome) {
                       if (error) {
                           try {
                               std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                               return reply(fail(e.what()));
                           } catch (...) {
                               return reply(fail("the command failed"));
                           }
                       }
                       reply(std::move(outcome));
                   });
}

json::Record settings_record(const settings::Settings& s) {
    json::Record r;
    r["autostart"] = s.autostart;
    r["keep_tray_on_close"] = s.keep_tray_on_close;
    r["notify_on_done"] = s.notify_on_done;
    r["workspace_root"] = s.workspace_root;
    return r;
}

json::Record app_about(const ui::Application& app) {
    json::Record r;
    r["version"] = app.context().version;
    auto label = web::environment_label();
    r["environment"] = label ? json::Record(*label) : json::Record(nullptr);
    r["origin"] = web::serialize_origin(web::origin());
    return r;
}

Reply open_workspace(ui::Application& app, const settings::Store& store, const std::optional<std::string>& subdir) {
    fs::path root = store.get().workspace_root;
    if (!subdir) {
        // The root folder is made when missing and opened; a failure is not the page's business.
        (void)tray::open_workspace(app.opener(), root);
        return nullptr;
    }
    fs::path given(*subdir);
    std::vector<fs::path> parts;
    for (const auto& part : given)
        if (!part.empty()) parts.push_back(part);
    bool plain = !given.has_root_path() && parts.size() == 1 && parts[0] != "." && parts[0] != "..";
    if (!plain) return fail(fmt::format("不是工作区下的应用目录: {}", *subdir));
    fs::path joined = root / given;
    std::error_code ec;
    if (!fs::is_directory(joined, ec)) return fail(fmt::format("这个应用在本机的目录不在了: {}", text::lossy(joined.native())));
    TRY(app.opener().open_path(joined.string()));
    return nullptr;
}

}  // namespace

bool dispatch_command(Program& program, ui::Invoke& inv) {
    ui::Application& app = program.app;
    ui::Registry& reg = app.registry();
    const std::string& name = inv.command;
    const ui::Args& args = inv.args;
    auto answer = [&](Reply r) { inv.reply(std::move(r)); };

    // ---- on the main thread ----
    if (name == "app_about") {
        inv.reply.record(app_about(app));
    } else if (name == "app_restart") {
        app.restart();
    } else if (name == "desktop_activity") {
        auto hub = need(reg.hub, name, "hub");
        answer(hub ? Reply((*hub)->recent_activity()) : Reply(fail(hub.error())));
    } else if (name == "desktop_state") {
        auto hub = need(reg.hub, name, "hub");
        if (!hub) return answer(fail(hub.error())), true;
        inv.reply.record((*hub)->state());
    } else if (name == "desktop_notify") {
        auto title = args.get<std::string>("title");
        auto body = args.get<std::string>("body");
        if (!title) return answer(fail(title.error())), true;
        if (!body) return answer(fail(body.error())), true;
        notice::desktop_notify(app, std::move(*title), std::move(*body));
        answer(nullptr);
    } else if (name == "device_disconnect") {
        auto app_state = need(reg.app_state, name, "app state");
        if (!app_state) return answer(fail(app_state.error())), true;
        answer(device_disconnect(program.shared));
    } else if (name == "open_workspace") {
        auto subdir = args.maybe<std::string>("subdir");
        if (!subdir) return answer(fail(subdir.error())), true;
        auto store = need(reg.settings, name, "settings");
        if (!store) return answer(fail(store.error())), true;
        answer(open_workspace(app, **store, *subdir));
    } else if (name == "screen_permission_get") {
        answer(wincapture::screen_permission_get());
    } else if (name == "screen_permission_open") {
        answer(wincapture::screen_permission_open());
    } else if (name == "settings_get") {
        auto store = need(reg.settings, name, "settings");
        if (!store) return answer(fail(store.error())), true;
        inv.reply.record(settings_record((*store)->get()));
    } else if (name == "settings_set") {
        auto object = args.get<ui::Object>("patch");
        if (!object) return answer(fail(object.error())), true;
        auto patch = settings::decode_patch(object->value);
        if (!patch) return answer(fail(ui::argument_error(name, "patch", patch.error()))), true;
        auto store = need(reg.settings, name, "settings");
        if (!store) return answer(fail(store.error())), true;
        auto updated = (*store)->update(*patch);
        if (!updated) return answer(fail(updated.error())), true;
        if (patch->autostart) {
            if (auto hub = need(reg.hub, name, "hub"); hub) apply_autostart(app, **hub, *patch->autostart);
        }
        inv.reply.record(settings_record(*updated));

    // ---- as tasks ----
    } else if (name == "device_connect") {
        auto user = args.get<std::uint64_t>("userId");
        auto device = args.get<std::string>("deviceId");
        auto token = args.get<std::string>("deviceToken");
        for (const auto& e : {user ? std::string() : user.error(), device ? std::string() : device.error(),
                              token ? std::string() : token.error()})
            if (!e.empty()) return answer(fail(e)), true;
        task(program, inv, device_connect(*user, std::move(*device), std::move(*token), program.shared));
    } else if (name == "device_resume") {
        auto user = args.get<std::uint64_t>("userId");
        if (!user) return answer(fail(user.error())), true;
        task(program, inv, device_resume(*user, program.shared));
    } else if (name == "workspace_move") {
        auto path = args.get<std::string>("path");
        if (!path) return answer(fail(path.error())), true;
        task(program, inv, workspace_move(std::move(*path), program.shared));
    } else if (name == "retry_connect") {
        task(program, inv, [&app]() -> asio::awaitable<Reply> {
            auto attempt = [&app]() -> Reply {
                std::string origin = web::serialize_origin(web::origin());
                if (!web::probe(origin)) return false;
                return ui::call([&app, &origin]() -> Reply {
                    ui::Window* main = app.window("main");
                    if (!main) return fail("主窗口不存在");
                    main->navigate(origin + "/chat/code");
                    return true;
                });
            };
            auto done = co_await async::blocking(std::move(attempt));
            if (!done) co_return fail(done.error());
            co_return std::move(*done);
        });
    } else if (name == "update_check") {
        ui::Responder reply = inv.reply;
        asio::co_spawn(program.runtime.executor(), [&program, reply]() -> asio::awaitable<void> {
            auto check = [&program]() { return update::check(program.update, update_events(program.app)); };
            auto done = co_await async::blocking(std::move(check));
            if (!done) co_return reply(fail(done.error()));
            if (!*done) co_return reply(fail(done->error()));
            // A found update is a record: "version" before "notes".
            if (**done) co_return reply.record((**done)->record());
            reply(nullptr);
        }, asio::detached);
    } else if (name == "update_install") {
        ui::Responder reply = inv.reply;
        asio::co_spawn(program.runtime.executor(), [&program, reply]() -> asio::awaitable<void> {
            auto install = [&program, reply]() -> Result<void> {
                auto exe = TRY(program_path());
                // The runtime's links to the system's tools are the program's own work.
                std::vector<fs::path> own;
                for (const auto& link : runtime::Runtime::kToolLinks)
                    own.push_back(fs::path("lib/korvo-desktop/runtime") / link.name);
                update::InstallOptions options{
                    .prefix = update::prefix_of(exe),
                    // The orderly exit runs on the main thread; the process then becomes the new program.
                    .restart = [&program, reply](const fs::path& next) {
                        ui::post([&program, reply, next] {
                            program.unanswered = reply;
                            program.restart_into = next;
                            program.app.exit(0);
                        });
                    },
                    .max_bytes = std::uint64_t{2} << 30,
                    .checkpoint = {},
                    .own_entries = std::move(own),
                };
                return update::install(program.update, options);
            };
            auto done = co_await async::blocking(std::move(install));
            if (!done) co_return reply(fail(done.error()));
            if (!*done) co_return reply(fail(done->error()));
        }, asio::detached);
    } else if (name == "preview_embed") {
        auto url = args.get<std::string>("url");
        auto ask = args.get<bool>("ask");
        if (!url) return answer(fail(url.error())), true;
        if (!ask) return answer(fail(ask.error())), true;
        auto tls = need(reg.preview_tls, name, "preview");
        if (!tls) return answer(fail(tls.error())), true;
        task(program, inv, preview_embed(std::move(*url), *ask, **tls));
    } else if (name == "preview_open") {
        auto url = args.get<std::string>("url");
        if (!url) return answer(fail(url.error())), true;
        // Answered from the main loop once the window is there, not inside this handler.
        ui::post([&app, url = std::move(*url), reply = inv.reply] {
            reply(preview_open(app, url, web::new_window_handler(app)));
        });
    } else {
        return false;
    }
    return true;
}

}  // namespace korvo
