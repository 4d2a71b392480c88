// Regions: sets of pixels made of rectangles, as GDI regions are, kept by pixman. Coordinates
// count y downward; rectangles are half-open (right and bottom excluded).
#pragma once

#include <pixman.h>

#include <vector>

#include "platform/WinTypes.h"

namespace platform {

class CRegion {
public:
    CRegion();
    explicit CRegion(const RECT& rect);
    CRegion(const CRegion& other);
    CRegion(CRegion&& other) noexcept;
    CRegion& operator=(CRegion other) noexcept;
    ~CRegion();

    bool IsEmpty() const;
    void Clear();
    void Union(const RECT& rect);
    void Union(const CRegion& other);
    void Subtract(const CRegion& other);
    void Intersect(const CRegion& other);
    void Intersect(const RECT& rect);
    void Offset(int dx, int dy);
    bool Intersects(const RECT& rect) const;
    bool Contains(int x, int y) const;
    // The bounding box; all zero for an empty region.
    RECT Box() const;
    // The rectangles that make up the region, in y-x bands as GetRegionData lists them.
    std::vector<RECT> Rects() const;

    friend bool operator==(const CRegion& a, const CRegion& b);

private:
    pixman_region32_t m_region;
};

}  // namespace platform
