// The snapshot of the hidden webview, taken by the window shell's WebKit view and encoded here,
// on the capture thread, so that the main loop never spends its time compressing pixels.

#include <utility>

#include <fmt/format.h>

#include "preview/previewshot.hpp"

namespace korvo::previewshot::platform {

Result<png::Picture> snapshot(View& view, std::chrono::milliseconds limit) {
    using Shot = std::pair<Image, std::string>;
    auto results = std::make_shared<Inbox<Shot>>();
    auto started = view.snapshot([results](Image image, std::string error) {
        results->send(Shot(std::move(image), std::move(error)));
    });
    if (!started) return fail(started.error());
    auto shot = results->receive_for(limit);
    results->close();
    if (!shot) return fail("拍图超时");
    return png(std::move(shot->first), shot->second);
}

Result<png::Picture> png(Image image, std::string_view error) {
    if (!image) return fail(error.empty() ? std::string("拍图失败") : fmt::format("拍图失败: {}", error));
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return fail("图转不出来");
    auto picture = png::encode(image.get());
    if (!picture) return fail("图转不成 PNG");
    return picture;
}

}  // namespace korvo::previewshot::platform
