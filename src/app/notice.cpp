#include "app/notice.hpp"

namespace korvo::notice {

void desktop_notify(ui::Application& app, std::string title, std::string body, ui::Delivery delivered) {
    const auto& context = app.context();
    ui::notify(
        ui::Notification{
            .app_name = context.identifier,
            .icon_name = context.identifier,
            .image = context.window_icon,
            .summary = std::move(title),
            .body = std::move(body),
        },
        std::move(delivered));
}

}  // namespace korvo::notice
