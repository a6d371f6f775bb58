#pragma once
// Reading back the PNG pictures that captures answer, to look at their pixels.

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvo::testing {

struct Pixels {
    int width = 0, height = 0;
    std::vector<std::uint32_t> argb;  // row by row
    // The colour at a point as 0xRRGGBB.
    std::uint32_t at(int x, int y) const { return argb[static_cast<std::size_t>(y * width + x)] & 0xffffff; }
};

// The picture's pixels; empty when the bytes are not a PNG.
inline Pixels decode_png(std::string_view png) {
    struct Reader {
        std::string_view rest;
    } reader{png};
    cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
        [](void* closure, unsigned char* data, unsigned int length) {
            auto* r = static_cast<Reader*>(closure);
            if (r->rest.size() < length) return CAIRO_STATUS_READ_ERROR;
            std::copy_n(r->rest.data(), length, data);
            r->rest.remove_prefix(length);
            return CAIRO_STATUS_SUCCESS;
        },
        &reader);
    Pixels out;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(s);
        out.width = cairo_image_surface_get_width(s);
        out.height = cairo_image_surface_get_height(s);
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x)
                out.argb.push_back(reinterpret_cast<const std::uint32_t*>(data + y * stride)[x]);
    }
    cairo_surface_destroy(s);
    return out;
}

}  // namespace korvo::testing
