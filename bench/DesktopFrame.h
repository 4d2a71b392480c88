// Synthetic desktop images for the benchmarks: a gradient background, overlapping windows with
// title bars, and lines of text drawn from a small font of repeated glyphs, as a screen holds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>

#include "platform/Dib.h"

namespace plexon::bench {

class DesktopPainter {
public:
    explicit DesktopPainter(platform::CDib& dib, unsigned seed = 1) : m_dib(dib), m_rng(seed) {
        for (auto& g : m_glyphs)
            g = (std::uint64_t{m_rng()} << 32) | m_rng();
    }

    int Width() const { return m_dib.Info().Width(); }
    int Height() const { return m_dib.Info().Height(); }

    void Pixel(int x, int y, std::uint32_t color) {
        if (x < 0 || y < 0 || x >= Width() || y >= Height())
            return;
        std::memcpy(m_dib.ScreenRow(y) + 4 * x, &color, 4);
    }
    void Fill(int x0, int y0, int w, int h, std::uint32_t color) {
        for (int y = std::max(0, y0); y < std::min(Height(), y0 + h); ++y)
            for (int x = std::max(0, x0); x < std::min(Width(), x0 + w); ++x)
                Pixel(x, y, color);
    }
    // One 6 x 10 glyph in a cell of 8 x 16.
    void Glyph(int x, int y, int index, std::uint32_t color) {
        const std::uint64_t bits = m_glyphs[index % 64];
        for (int gy = 0; gy < 10; ++gy)
            for (int gx = 0; gx < 6; ++gx)
                if ((bits >> (gy * 6 + gx)) & 1)
                    Pixel(x + gx, y + 3 + gy, color);
    }
    // A line of text of about the given length; frequent glyphs come more often, as letters do.
    void TextLine(int x, int y, int length) {
        for (int c = 0; c < length; ++c) {
            if (m_rng() % 6 == 0)
                continue;  // a space
            Glyph(x + 8 * c, y, static_cast<int>(std::min(m_rng() % 64, m_rng() % 64)), 0xFF101010);
        }
    }
    void Window(int x0, int y0, int w, int h, std::uint32_t background) {
        Fill(x0, y0, w, 24, 0xFF3070C0);
        Fill(x0, y0 + 24, w, h - 24, background);
        for (int line = 0; 30 + line * 16 + 16 < h; ++line)
            TextLine(x0 + 10, y0 + 30 + line * 16, static_cast<int>(m_rng() % ((w - 20) / 8)));
    }
    void Desktop() {
        for (int y = 0; y < Height(); ++y)
            Fill(0, y, Width(), 1, 0xFF2D5C8A + ((y / 8) * 0x10101u) % 0x30303u);
        for (int i = 0; i < 7; ++i) {
            const int w = 400 + static_cast<int>(m_rng() % 500),
                      h = 200 + static_cast<int>(m_rng() % 350);
            Window(static_cast<int>(m_rng() % std::max(1, Width() - w)),
                   static_cast<int>(m_rng() % std::max(1, Height() - h)), w, h,
                   i % 2 ? 0xFFFFFFFF : 0xFFF3F3F3);
        }
    }
    std::mt19937& Random() { return m_rng; }

private:
    platform::CDib& m_dib;
    std::mt19937 m_rng;
    std::uint64_t m_glyphs[64];
};

}  // namespace plexon::bench
