/*
 * Wraps a pixman_region32_t in a value type with copy, move and swap-based assignment, and
 * forwards every operation to pixman. Rectangles with no area are filtered out before widths and
 * heights are passed as unsigned. The const_casts are there because pixman's query functions take
 * non-const pointers even though they only read.
 */
#include "platform/Region.h"

#include <utility>

namespace platform {
namespace {

pixman_box32_t ToBox(const RECT& r) {
    return {r.left, r.top, r.right, r.bottom};
}

// Rectangles are half-open, so right == left is already empty. An inverted rectangle also counts
// as empty.
bool IsEmptyRect(const RECT& r) {
    return r.right <= r.left || r.bottom <= r.top;
}

}  // namespace

CRegion::CRegion() {
    pixman_region32_init(&m_region);
}

// Screening out empty rectangles keeps a negative width or height from wrapping to a huge unsigned
// size.
CRegion::CRegion(const RECT& rect) {
    if (IsEmptyRect(rect))
        pixman_region32_init(&m_region);
    else
        pixman_region32_init_rect(&m_region, rect.left, rect.top,
                                  static_cast<unsigned>(rect.right - rect.left),
                                  static_cast<unsigned>(rect.bottom - rect.top));
}

CRegion::CRegion(const CRegion& other) {
    pixman_region32_init(&m_region);
    // The destination must be initialised before pixman can copy into it.
    pixman_region32_copy(&m_region, const_cast<pixman_region32_t*>(&other.m_region));
}

// Delegating to the default constructor gives other a valid empty region after the swap, which its
// destructor can then finish.
CRegion::CRegion(CRegion&& other) noexcept : CRegion() {
    std::swap(m_region, other.m_region);
}

// The by-value parameter is copy- or move-constructed. Swapping hands this region's old contents
// to the parameter, which frees them when it goes out of scope.
CRegion& CRegion::operator=(CRegion other) noexcept {
    std::swap(m_region, other.m_region);
    return *this;
}

CRegion::~CRegion() {
    pixman_region32_fini(&m_region);
}

bool CRegion::IsEmpty() const {
    return !pixman_region32_not_empty(const_cast<pixman_region32_t*>(&m_region));
}

void CRegion::Clear() {
    pixman_region32_clear(&m_region);
}

// An empty rectangle leaves the region unchanged.
void CRegion::Union(const RECT& rect) {
    if (IsEmptyRect(rect))
        return;
    pixman_region32_union_rect(&m_region, &m_region, rect.left, rect.top,
                               static_cast<unsigned>(rect.right - rect.left),
                               static_cast<unsigned>(rect.bottom - rect.top));
}

void CRegion::Union(const CRegion& other) {
    pixman_region32_union(&m_region, &m_region, const_cast<pixman_region32_t*>(&other.m_region));
}

void CRegion::Subtract(const CRegion& other) {
    pixman_region32_subtract(&m_region, &m_region, const_cast<pixman_region32_t*>(&other.m_region));
}

void CRegion::Intersect(const CRegion& other) {
    pixman_region32_intersect(&m_region, &m_region,
                              const_cast<pixman_region32_t*>(&other.m_region));
}

// Converts through CRegion(rect), so an empty rectangle intersects to an empty region.
void CRegion::Intersect(const RECT& rect) {
    Intersect(CRegion(rect));
}

void CRegion::Offset(int dx, int dy) {
    pixman_region32_translate(&m_region, dx, dy);
}

// pixman reports IN, OUT or PART. Anything other than OUT means at least one pixel is shared.
bool CRegion::Intersects(const RECT& rect) const {
    if (IsEmptyRect(rect))
        return false;
    pixman_box32_t box = ToBox(rect);
    return pixman_region32_contains_rectangle(const_cast<pixman_region32_t*>(&m_region), &box) !=
           PIXMAN_REGION_OUT;
}

bool CRegion::Contains(int x, int y) const {
    return pixman_region32_contains_point(const_cast<pixman_region32_t*>(&m_region), x, y, nullptr);
}

RECT CRegion::Box() const {
    // Checking for emptiness first guarantees the all-zero box for an empty region.
    if (IsEmpty())
        return {0, 0, 0, 0};
    const pixman_box32_t* b = pixman_region32_extents(const_cast<pixman_region32_t*>(&m_region));
    return {b->x1, b->y1, b->x2, b->y2};
}

// The boxes belong to pixman and are only valid until the region changes, so they are copied into
// RECTs here.
std::vector<RECT> CRegion::Rects() const {
    int count = 0;
    const pixman_box32_t* boxes =
        pixman_region32_rectangles(const_cast<pixman_region32_t*>(&m_region), &count);
    std::vector<RECT> rects;
    rects.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        rects.push_back({boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2});
    return rects;
}

bool operator==(const CRegion& a, const CRegion& b) {
    return pixman_region32_equal(const_cast<pixman_region32_t*>(&a.m_region),
                                 const_cast<pixman_region32_t*>(&b.m_region));
}

}  // namespace platform
