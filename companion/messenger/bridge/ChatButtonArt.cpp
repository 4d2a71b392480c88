/*
 * Draws each button picture with cairo into an RGB24 image surface and copies it into a
 * platform::TagImage. ChatButtonArt paints the background white, draws the face with RoundedSquare
 * and Face, and adds the caption with Pango on the large size when one is given. It then flushes
 * the surface and copies it row by row. Sizes other than the two button sizes return the image as
 * it was default-constructed.
 */
#include "companion/messenger/bridge/ChatButtonArt.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <memory>
#include <string>

namespace plexon::companion::messenger {
namespace {

struct Rgb {
    double r, g, b;
};

// The face's colour by state: the share blue, lighter under the pointer, darker while pressed,
// grey while a share is being started.
Rgb FaceColour(ChatButtonState state) {
    // Default falls through to Normal, so a value outside the four states is drawn as Normal.
    switch (state) {
        case ChatButtonState::Hot:
            return {0.27, 0.62, 0.95};
        case ChatButtonState::Pressed:
            return {0.05, 0.33, 0.66};
        case ChatButtonState::Disabled:
            return {0.62, 0.62, 0.62};
        case ChatButtonState::Normal:
        default:
            return {0.11, 0.47, 0.84};
    }
}

void RoundedSquare(cairo_t* cr, double x, double y, double side, double radius) {
    // new_sub_path stops the first arc from joining an earlier current point. Each later arc is
    // joined to the previous one by a straight line, which forms the sides. The radius must not
    // exceed side / 2; Face passes side * 0.22.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + side - radius, y + radius, radius, -G_PI / 2, 0);
    cairo_arc(cr, x + side - radius, y + side - radius, radius, 0, G_PI / 2);
    cairo_arc(cr, x + radius, y + side - radius, radius, G_PI / 2, G_PI);
    cairo_arc(cr, x + radius, y + radius, radius, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
}

// A screen with an arrow leaving it: "show this to someone".
void Face(cairo_t* cr, double x, double y, double side, ChatButtonState state) {
    const Rgb face = FaceColour(state);
    RoundedSquare(cr, x, y, side, side * 0.22);
    cairo_set_source_rgb(cr, face.r, face.g, face.b);
    // fill_preserve keeps the path, so the same outline is stroked next in the face colour at 60%
    // brightness.
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, face.r * 0.6, face.g * 0.6, face.b * 0.6);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);

    // The face is divided into a 12 by 12 grid, so the glyph scales with it. A 22-pixel face gives
    // u of about 1.83 pixels, and a 28-pixel face about 2.33.
    const double u = side / 12.0;  // the glyph's grid
    cairo_set_source_rgb(cr, 0.99, 0.99, 0.99);
    cairo_set_line_width(cr, u);
    cairo_rectangle(cr, x + 2.5 * u, y + 3 * u, 5.5 * u, 4 * u);  // the screen
    cairo_stroke(cr);
    cairo_move_to(cr, x + 4 * u, y + 9.5 * u);  // its foot
    cairo_line_to(cr, x + 6.5 * u, y + 9.5 * u);
    cairo_stroke(cr);
    cairo_move_to(cr, x + 6 * u, y + 5 * u);  // the arrow
    cairo_line_to(cr, x + 10 * u, y + 5 * u);
    cairo_stroke(cr);
    cairo_move_to(cr, x + 8.5 * u, y + 3.5 * u);
    cairo_line_to(cr, x + 10.2 * u, y + 5 * u);
    cairo_line_to(cr, x + 8.5 * u, y + 6.5 * u);
    cairo_stroke(cr);
}

// Tahoma, 13 pixels high, centred, its bottom on the button's bottom edge.
void Caption(cairo_t* cr, int size, std::string_view caption, ChatButtonState state) {
    // The unique_ptrs release the layout and the font description on every path out of the
    // function.
    std::unique_ptr<PangoLayout, decltype(&g_object_unref)> layout(pango_cairo_create_layout(cr),
                                                                   g_object_unref);
    std::unique_ptr<PangoFontDescription, decltype(&pango_font_description_free)> font(
        pango_font_description_from_string("Tahoma"), pango_font_description_free);
    // Absolute size is given in device units, so the text is 13 pixels high whatever the font
    // resolution.
    pango_font_description_set_absolute_size(font.get(), 13 * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), font.get());
    pango_layout_set_text(layout.get(), caption.data(), static_cast<int>(caption.size()));
    // Limiting the width to the button makes a long caption end in an ellipsis, and centring then
    // works within that width.
    pango_layout_set_width(layout.get(), size * PANGO_SCALE);
    pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
    pango_layout_set_alignment(layout.get(), PANGO_ALIGN_CENTER);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout.get(), &width, &height);
    const double grey = state == ChatButtonState::Disabled ? 0.5 : 0.1;
    cairo_set_source_rgb(cr, grey, grey, grey);
    // The layout's top is placed at size minus its pixel height, so its last line ends on the
    // bottom edge; a layout 16 pixels high on the 44-pixel button starts at y 28.
    cairo_move_to(cr, 0, size - height);
    pango_cairo_show_layout(cr, layout.get());
}

}  // namespace

platform::TagImage ChatButtonArt(int size, ChatButtonState state, std::string_view caption) {
    platform::TagImage image;
    if (size != kSmallChatButton && size != kLargeChatButton)
        return image;
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, size, size), cairo_surface_destroy);
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()),
                                                          cairo_destroy);
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());
    // A large button without a caption is laid out like the small one. The small button gets a
    // 22-pixel face at x 1, a large one with a caption a 28-pixel face at x 8, and a large one
    // without a caption a 42-pixel face.
    const bool large = size == kLargeChatButton && !caption.empty();
    const double faceSide = large ? 28 : size - 2;
    const double faceX = (size - faceSide) / 2;
    // A pressed face moves one pixel right and down; the caption stays where it is.
    const double pressedShift = state == ChatButtonState::Pressed ? 1 : 0;
    Face(cr.get(), faceX + pressedShift, 1 + pressedShift, faceSide, state);
    if (large)
        Caption(cr.get(), size, caption, state);
    // Pending drawing must reach the pixel data before it is read directly.
    cairo_surface_flush(surface.get());

    image.width = size;
    image.height = size;
    image.rgb.resize(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (int y = 0; y < size; ++y) {
        // The stride can exceed size * 4, so each row's start is computed from it. The mask drops
        // the unused top byte of each RGB24 pixel.
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        for (int x = 0; x < size; ++x)
            image.rgb[static_cast<std::size_t>(y * size + x)] = row[x] & 0xFFFFFF;
    }
    return image;
}

}  // namespace plexon::companion::messenger
