#pragma once
// The application's shared objects: filled once by the setup hook, then read by window commands
// and event handlers. A plain struct of shared pointers; the types are only named here, so the
// window shell depends on none of the modules that define them.

#include <memory>

namespace korvo {
namespace ws { class AppState; }
namespace settings { class Store; }
namespace state { class Hub; }
namespace host { class Host; }
namespace tunnel { class Tunnels; }
namespace previewtls { class PreviewTls; }
namespace web { class ConsoleScript; }
namespace credentials { class CredentialStore; }
}  // namespace korvo

namespace korvo::ui {

struct Registry {
    std::shared_ptr<ws::AppState> app_state;
    std::shared_ptr<settings::Store> settings;
    std::shared_ptr<state::Hub> hub;
    std::shared_ptr<host::Host> host;
    std::shared_ptr<tunnel::Tunnels> tunnels;
    std::shared_ptr<previewtls::PreviewTls> preview_tls;
    std::shared_ptr<web::ConsoleScript> console_script;
    std::shared_ptr<credentials::CredentialStore> credentials;
};

}  // namespace korvo::ui
