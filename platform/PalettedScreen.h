// A screen seen through a 256-colour palette: captures of an inner 32-bit screen delivered as
// 8-bit DIBs whose pixels are the nearest palette entries, as a mirror device's 8-bit surface
// delivers them.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "platform/Screen.h"

namespace platform {

// The palette and a lookup from 15-bit colour to the nearest entry, built once per palette.
class CPaletteMap {
public:
    explicit CPaletteMap(const std::array<RGBQUAD, 256>& colors);
    // A 6x6x6 colour cube followed by 40 greys: what a surface uses until it is given a palette.
    static std::array<RGBQUAD, 256> DefaultColors();

    // The entry nearest to a 0x00RRGGBB colour (taken to 5 bits a channel).
    BYTE IndexOf(BYTE red, BYTE green, BYTE blue) const {
        return m_lookup[(red >> 3) << 10 | (green >> 3) << 5 | (blue >> 3)];
    }
    const std::array<RGBQUAD, 256>& Colors() const { return m_colors; }

private:
    std::array<RGBQUAD, 256> m_colors;
    std::vector<BYTE> m_lookup;  // 32768 entries
};

class CPalettedScreen : public IScreen {
public:
    // inner captures at 32 bits per pixel.
    CPalettedScreen(std::unique_ptr<IScreen> inner, std::shared_ptr<const CPaletteMap> palette);

    int Width() const override { return m_inner->Width(); }
    int Height() const override { return m_inner->Height(); }
    int BitsPerPixel() const override { return 8; }
    // dib is 8-bit; its colour table is set to the palette.
    CaptureResult Capture(const RECT& source, const CRegion& clip, CDib& dib) override;
    void SetDisplayChangeTarget(HWND hWnd) override { m_inner->SetDisplayChangeTarget(hWnd); }

private:
    std::unique_ptr<IScreen> m_inner;
    std::shared_ptr<const CPaletteMap> m_palette;
    std::unique_ptr<CDib> m_full;  // the 32-bit capture, kept while the area's size stays
};

}  // namespace platform
