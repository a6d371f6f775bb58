// The method table: which handler answers which request.

#include <map>

#include "exec/fsops.hpp"
#include "exec/jobs.hpp"
#include "exec/osopen.hpp"
#include "exec/paths.hpp"
#include "exec/ports.hpp"
#include "exec/shell.hpp"
#include "link/machine.hpp"
#include "preview/wincapture.hpp"
#include "serve/host.hpp"
#include "serve/router.hpp"

#include <fmt/format.h>

namespace korvo::rpc {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Call {
    const json& params;
    const fs::path& root;
    host::Host& host;
    osopen::Opener* opener;
};

using Fn = Reply (*)(const Call&);

const std::map<std::string, Fn, std::less<>>& table() {
    static const std::map<std::string, Fn, std::less<>> t = {
        {"run", [](const Call& c) { return c.host.runtime.run(c.params, c.root); }},
        {"exec", [](const Call& c) { return shell::exec(c.params, c.root, c.host.bin_dir); }},
        {"info",
         [](const Call& c) -> Reply {
             return json{{"arch", machine::kArch},
                         {"os", machine::kOs},
                         {"workspace_root", paths::slash(c.root)}};
         }},
        {"sys.info", [](const Call&) -> Reply { return machine::info(); }},
        {"fs.stat", [](const Call& c) { return fsops::stat(c.params); }},
        {"fs.remove", [](const Call& c) { return fsops::remove(c.params); }},
        {"fs.make_dir", [](const Call& c) { return fsops::make_dir(c.params); }},
        {"fs.dir_size", [](const Call& c) { return fsops::dir_size(c.params); }},
        {"list_files", [](const Call& c) { return fsops::list_files(c.params); }},
        {"find_files", [](const Call& c) { return fsops::find_files(c.params); }},
        {"upload_file", [](const Call& c) { return fsops::upload_file(c.params); }},
        {"download_file", [](const Call& c) { return fsops::download_file(c.params); }},
        {"os.open",
         [](const Call& c) -> Reply {
             if (!c.opener) return fail("os.open is not available");
             return osopen::open(c.params, *c.opener);
         }},
        {"job.run", [](const Call& c) { return c.host.jobs->run(c.params); }},
        {"job.start", [](const Call& c) { return c.host.jobs->start(c.params); }},
        {"job.list", [](const Call& c) { return c.host.jobs->list(c.params); }},
        {"job.tail", [](const Call& c) { return jobs::Jobs::tail(c.params); }},
        {"job.exit", [](const Call& c) { return jobs::Jobs::exit(c.params); }},
        {"job.kill", [](const Call& c) { return c.host.jobs->kill(c.params); }},
        {"job.meta", [](const Call& c) { return jobs::Jobs::meta(c.params); }},
        {"services.sync", [](const Call& c) { return c.host.jobs->sync_services(c.params); }},
        {"services.ports", [](const Call& c) { return jobs::Jobs::service_ports(c.params); }},
        {"services.boot", [](const Call& c) { return c.host.jobs->boot(c.params); }},
        {"ports.list", [](const Call& c) { return ports::list(c.params, *c.host.jobs); }},
        {"daemon.ensure",
         [](const Call& c) { return c.host.daemons.ensure(c.host.runtime, c.params); }},
        {"preview.capture", [](const Call& c) { return c.host.camera.capture(c.params); }},
        {"window.capture", [](const Call& c) { return wincapture::capture(c.params); }},
    };
    return t;
}

}  // namespace

Reply handle(const std::string& method, const json& params, const fs::path& root,
             host::Host& host, osopen::Opener* opener) {
    // Every request that reaches the dispatcher counts as platform activity, also a refused one.
    host.activity.touch();
    auto pass = host.gate->enter();
    if (!pass) return fail(pass.error());
    const auto& t = table();
    auto it = t.find(method);
    if (it == t.end()) return fail(fmt::format("unknown method {}", method));
    // The pass is released when this returns, before the reply is sent.
    return it->second(Call{params, root, host, opener});
}

Handler dispatcher(std::shared_ptr<host::Host> host, std::shared_ptr<osopen::Opener> opener) {
    return [host = std::move(host), opener = std::move(opener)](
               const std::string& method, const json& params, const fs::path& root) {
        return handle(method, params, root, *host, opener.get());
    };
}

bool never_blocks(std::string_view method) { return method == "info"; }

std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& [name, fn] : table()) out.push_back(name);
    return out;
}

}  // namespace korvo::rpc
