// The viewer's back buffer: a bottom-up image in the stream's own layout (8, 16, 24 or 32 bits
// per pixel, rows padded to 32 bits, a 256-entry colour table for 8 bits), built from a
// BitmapInfoHeader body and filled by BitmapImageData, BitmapRect and ColorTable bodies. Every
// body is checked against the image and against its own length before a byte is written: what
// does not fit is refused whole and the caller logs it.
//
// Not thread-safe: the viewer guards it with its image lock.
#pragma once

#include <pixman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace plexon::viewer {

class CBackBuffer {
public:
    // Limits on what a header may ask for; larger images are refused before allocation.
    static constexpr int kMaxSide = 16384;
    static constexpr std::size_t kMaxBytes = std::size_t{256} << 20;

    // Builds a buffer from a BitmapInfoHeader body (header, then colour table). Null with the
    // reason in `why` when the header is malformed or asks for more than the limits.
    static std::unique_ptr<CBackBuffer> Create(const BYTE* body, std::size_t length,
                                               std::string& why);
    ~CBackBuffer();
    CBackBuffer(const CBackBuffer&) = delete;
    CBackBuffer& operator=(const CBackBuffer&) = delete;

    // The stored header: a 4-bit stream's header says 8 bits here.
    const BITMAPINFOHEADER& Header() const { return m_header; }
    int Width() const { return m_header.biWidth; }
    int Height() const { return m_header.biHeight; }
    int BitCount() const { return m_header.biBitCount; }
    bool FourBit() const { return m_bFourBit; }
    int BytesPerPixel() const { return m_nBytesPerPixel; }
    std::size_t Stride() const { return m_nStride; }
    // Whether the header carried a colour table (biClrUsed != 0).
    bool HasColorTable() const { return m_header.biClrUsed != 0; }
    // Index of the first pure-red colour-table entry, or 0.
    DWORD TransparentIndex() const { return m_nTransparentIndex; }
    const RGBQUAD* Colors() const { return m_colors; }

    BYTE* Bits() { return m_bits.data(); }
    const BYTE* Bits() const { return m_bits.data(); }
    std::size_t BitsSize() const { return m_bits.size(); }
    // Row y counted from the top.
    const BYTE* ScreenRow(int y) const {
        return m_bits.data() + static_cast<std::size_t>(Height() - 1 - y) * m_nStride;
    }

    // BitmapImageData: the whole image (nibble-packed in 4-bit mode). False when the length is
    // not the header's image size.
    bool ApplyImageData(const BYTE* data, std::size_t length, std::string& why);
    // BitmapRect: rows of (x, y, width, height), top row first. False when the rectangle leaves
    // the image or the body holds fewer bytes than its rows.
    bool ApplyRect(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                   const BYTE* pixels, std::size_t pixelBytes, std::string& why);
    // ColorTable: entries first..last. False when the image has no colour table or the range
    // passes it. `changed` tells whether any entry took a new value.
    bool ApplyColorTable(std::uint32_t first, std::uint32_t last, const BYTE* entries,
                         bool& changed, std::string& why);

    // The image as pixman sees it (bottom-up rows through a negative stride; 8-bit images
    // through the colour table). Valid until the buffer changes shape; owned by the buffer.
    pixman_image_t* Source();

private:
    CBackBuffer() = default;
    void UpdateIndexed();

    BITMAPINFOHEADER m_header{};
    RGBQUAD m_colors[256]{};
    bool m_bFourBit = false;
    int m_nBytesPerPixel = 4;
    std::size_t m_nStride = 0;
    DWORD m_nTransparentIndex = 0;
    std::vector<BYTE> m_bits;
    std::unique_ptr<pixman_indexed_t> m_indexed;  // 8-bit images only
    pixman_image_t* m_source = nullptr;
};

}  // namespace plexon::viewer
