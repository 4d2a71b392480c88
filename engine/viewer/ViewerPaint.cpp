/*
 * Places and paints the presenter's image. LayoutImage works out the scale and the centring offset
 * used by the paint. PaintImage wraps the paint surface's pixels in a pixman image, clips it to
 * the dirty region and composites the whole back buffer into the destination rectangle. FillBlack
 * zeroes the pixels around the image. PaintImage sets the transform, filter and repeat of the back
 * buffer's shared source image on every call, but restores only the transform afterwards.
 */
#include "engine/viewer/ViewerPaint.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace plexon::viewer {

namespace {

// Drops a pixman reference, so the surface wrapper made for one paint is released when PaintImage
// returns.
struct PixmanImageDeleter {
    void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using PixmanImage = std::unique_ptr<pixman_image_t, PixmanImageDeleter>;

// The region as pixman's, clipped to the surface.
void ToPixmanRegion(const platform::CRegion& region, const platform::PaintSurface& surface,
                    pixman_region32_t& out) {
    const auto rects = region.Rects();
    std::vector<pixman_box32_t> boxes;
    boxes.reserve(rects.size());
    for (const RECT& r : rects) {
        // Each rectangle is clipped to the surface, and one lying wholly outside it is left out,
        // so an all-outside region gives an empty clip. The caller must finalise the region.
        const pixman_box32_t box{std::max(r.left, 0), std::max(r.top, 0),
                                 std::min(r.right, surface.width),
                                 std::min(r.bottom, surface.height)};
        if (box.x1 < box.x2 && box.y1 < box.y2)
            boxes.push_back(box);
    }
    pixman_region32_init_rects(&out, boxes.data(), static_cast<int>(boxes.size()));
}

}  // namespace

ImageLayout LayoutImage(bool scaled, int clientWidth, int clientHeight, int imageWidth,
                        int imageHeight) {
    ImageLayout layout;
    // Unscaled, or with no image yet: scale 1 at offset (0, 0), with a negative image size clamped
    // to zero.
    if (!scaled || imageWidth <= 0 || imageHeight <= 0) {
        layout.width = std::max(imageWidth, 0);
        layout.height = std::max(imageHeight, 0);
        return layout;
    }
    // The smaller of the two ratios, capped at 1 so the image only ever shrinks. For a client of
    // 800 x 600 and an image of 1600 x 1000, the ratios are 0.5 and 0.6, so the scale is 0.5, the
    // size 800 x 500 and the offset (0, 50).
    float scale = static_cast<float>(clientWidth) / static_cast<float>(imageWidth);
    const float scaleY = static_cast<float>(clientHeight) / static_cast<float>(imageHeight);
    if (scaleY < scale)
        scale = scaleY;
    if (scale > 1.0f)
        scale = 1.0f;
    if (scale < 0.0f)
        scale = 0.0f;
    layout.scale = scale;
    // Truncation keeps the shown size within the client. A negative client size makes the scale 0,
    // and the centring offsets below are then clamped to 0.
    layout.width = static_cast<int>(static_cast<float>(imageWidth) * scale);
    layout.height = static_cast<int>(static_cast<float>(imageHeight) * scale);
    layout.offsetX = std::max((clientWidth - layout.width) / 2, 0);
    layout.offsetY = std::max((clientHeight - layout.height) / 2, 0);
    return layout;
}

void PaintImage(CBackBuffer& buffer, platform::PaintSurface& surface, const RECT& dest,
                const platform::CRegion& clip, ScaleFilter filter) {
    const int destWidth = dest.right - dest.left, destHeight = dest.bottom - dest.top;
    if (destWidth <= 0 || destHeight <= 0 || !surface.pixels)
        return;
    pixman_image_t* source = buffer.Source();
    PixmanImage target(pixman_image_create_bits(PIXMAN_x8r8g8b8, surface.width, surface.height,
                                                surface.pixels, surface.stride));
    if (!source || !target)
        return;
    pixman_region32_t region;
    ToPixmanRegion(clip, surface, region);
    pixman_image_set_clip_region32(target.get(), &region);
    // pixman keeps its own copy of the clip, so the local region is finalised at once.
    pixman_region32_fini(&region);

    const bool oneToOne = destWidth == buffer.Width() && destHeight == buffer.Height();
    if (oneToOne) {
        pixman_image_set_transform(source, nullptr);
        pixman_image_set_filter(source, PIXMAN_FILTER_NEAREST, nullptr, 0);
        pixman_image_set_repeat(source, PIXMAN_REPEAT_NONE);
    } else {
        // Source pixels per destination pixel, because the transform maps destination back to
        // source. 1600 pixels shown in 800 gives 2.
        const double sx = static_cast<double>(buffer.Width()) / destWidth;
        const double sy = static_cast<double>(buffer.Height()) / destHeight;
        pixman_transform_t transform;
        pixman_transform_init_scale(&transform, pixman_double_to_fixed(sx),
                                    pixman_double_to_fixed(sy));
        pixman_image_set_transform(source, &transform);
        // Pixels past the edge repeat the edge, so the border is not blended with black.
        pixman_image_set_repeat(source, PIXMAN_REPEAT_PAD);
        // At a factor of exactly 2 the bilinear filter is kept; above 2 on either axis, the box
        // filter is used.
        if (filter == ScaleFilter::kAuto)
            filter = sx > 2.0 || sy > 2.0 ? ScaleFilter::kBox : ScaleFilter::kBilinear;
        // The box kernel is applied only on an axis that shrinks, since a factor below 1 is raised
        // to 1. pixman copies the parameters, so they are freed once set. When they cannot be
        // made, the bilinear filter is used instead.
        if (filter == ScaleFilter::kBox && (sx > 1.0 || sy > 1.0)) {
            int count = 0;
            pixman_fixed_t* params = pixman_filter_create_separable_convolution(
                &count, pixman_double_to_fixed(std::max(sx, 1.0)),
                pixman_double_to_fixed(std::max(sy, 1.0)), PIXMAN_KERNEL_IMPULSE,
                PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, 1, 1);
            if (params) {
                pixman_image_set_filter(source, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, count);
                std::free(params);
            } else {
                pixman_image_set_filter(source, PIXMAN_FILTER_GOOD, nullptr, 0);
            }
        } else {
            pixman_image_set_filter(source, PIXMAN_FILTER_GOOD, nullptr, 0);
        }
    }
    // SRC replaces the destination pixels inside the clip instead of blending over them.
    pixman_image_composite32(PIXMAN_OP_SRC, source, nullptr, target.get(), 0, 0, 0, 0, dest.left,
                             dest.top, destWidth, destHeight);
    pixman_image_set_transform(source, nullptr);
}

void FillBlack(platform::PaintSurface& surface, const platform::CRegion& region) {
    if (!surface.pixels)
        return;
    for (const RECT& r : region.Rects()) {
        const int left = std::max(r.left, 0), right = std::min(r.right, surface.width);
        const int top = std::max(r.top, 0), bottom = std::min(r.bottom, surface.height);
        // std::max(left, right) keeps the fill empty for a rectangle lying right of the surface,
        // where the clipped right falls below left.
        for (int y = top; y < bottom; ++y)
            std::fill(surface.Row(y) + left, surface.Row(y) + std::max(left, right), 0u);
    }
}

}  // namespace plexon::viewer
