#include "preview/png.hpp"

#include <memory>

#include <fmt/format.h>

#include "base/handle.hpp"

namespace korvo::png {

namespace {

using Surface = std::unique_ptr<cairo_surface_t, Free<cairo_surface_destroy>>;
using Context = std::unique_ptr<cairo_t, Free<cairo_destroy>>;

constexpr std::string_view signature{"\x89PNG\r\n\x1a\n", 8};

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

}  // namespace

Result<Picture> encode(cairo_surface_t* surface) {
    if (!surface) return fail(cairo_status_to_string(CAIRO_STATUS_NULL_POINTER));
    if (auto st = cairo_surface_status(surface); st != CAIRO_STATUS_SUCCESS)
        return fail(cairo_status_to_string(st));
    Surface copy;
    if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) {
        // A surface of another backend is drawn into an image of the same extent first.
        double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        Context probe(cairo_create(surface));
        cairo_clip_extents(probe.get(), &x1, &y1, &x2, &y2);
        copy.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(x2 - x1),
                                              static_cast<int>(y2 - y1)));
        Context cr(cairo_create(copy.get()));
        cairo_set_source_surface(cr.get(), surface, -x1, -y1);
        cairo_paint(cr.get());
        if (auto st = cairo_status(cr.get()); st != CAIRO_STATUS_SUCCESS)
            return fail(cairo_status_to_string(st));
        surface = copy.get();
    }
    Picture out;
    out.size.width = static_cast<std::uint32_t>(cairo_image_surface_get_width(surface));
    out.size.height = static_cast<std::uint32_t>(cairo_image_surface_get_height(surface));
    if (auto st = cairo_surface_write_to_png_stream(surface, append, &out.bytes);
        st != CAIRO_STATUS_SUCCESS)
        return fail(cairo_status_to_string(st));
    return out;
}

Result<Size> measure(std::string_view bytes) {
    // The signature, then the IHDR chunk: length 13, type, width, height.
    if (bytes.size() < 24 || bytes.substr(0, 8) != signature) return fail("not a PNG image");
    if (big_endian(bytes, 8) != 13 || bytes.substr(12, 4) != "IHDR")
        return fail("PNG image without its header chunk");
    Size size{big_endian(bytes, 16), big_endian(bytes, 20)};
    if (size.width == 0 || size.height == 0)
        return fail(fmt::format("PNG image of size {}x{}", size.width, size.height));
    return size;
}

}  // namespace korvo::png
