#pragma once
// PNG pictures of the screenshots: encoding a cairo image surface and reading a PNG's size.
// Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include <cairo.h>

#include "base/result.hpp"

namespace korvo::png {

struct Size {
    std::uint32_t width = 0, height = 0;
};

struct Picture {
    std::string bytes;
    Size size;
};

// The surface as PNG bytes with its size in pixels. Any kind of surface is accepted; one that
// is not an image surface is rendered into one first. The error is cairo's text.
Result<Picture> encode(cairo_surface_t* surface);

// The width and height that a PNG's header gives; the error says what is not PNG about it.
Result<Size> measure(std::string_view bytes);

}  // namespace korvo::png
