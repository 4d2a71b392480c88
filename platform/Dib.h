// Device-independent bitmaps as the wire and the capture code see them: a 40-byte info header,
// a colour table for palette depths, and bottom-up rows padded to 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/WinTypes.h"

namespace platform {

// Bytes per pixel as the update stream counts them: 1 for 8 bits, 2 for 16, 3 for 24, else 4.
int BytesPerPixel(int bitsPerPixel);
// Bytes in one stored row: bits x width rounded up to 32 bits.
DWORD DibStride(int bitsPerPixel, int width);

// The info block of a DIB: the header followed by its colour table, contiguous as on the wire.
class CBitmapInfo {
public:
    CBitmapInfo(int bitsPerPixel, int width, int height);

    BITMAPINFOHEADER& Header() { return *reinterpret_cast<BITMAPINFOHEADER*>(Block()); }
    const BITMAPINFOHEADER& Header() const {
        return *reinterpret_cast<const BITMAPINFOHEADER*>(Block());
    }
    RGBQUAD* Colors() { return reinterpret_cast<RGBQUAD*>(Block() + sizeof(BITMAPINFOHEADER)); }
    const RGBQUAD* Colors() const {
        return reinterpret_cast<const RGBQUAD*>(Block() + sizeof(BITMAPINFOHEADER));
    }
    // Header and colour table as one run of bytes.
    BYTE* Block() { return reinterpret_cast<BYTE*>(m_storage.data()); }
    const BYTE* Block() const { return reinterpret_cast<const BYTE*>(m_storage.data()); }
    DWORD ColorCount() const { return Header().biClrUsed; }
    DWORD ColorTableBytes() const { return 4 * ColorCount(); }

    int Width() const { return Header().biWidth; }
    int Height() const { return Header().biHeight; }
    int BitCount() const { return Header().biBitCount; }
    DWORD ImageSize() const { return Header().biSizeImage; }
    DWORD Stride() const { return Height() > 0 ? ImageSize() / static_cast<DWORD>(Height()) : 0; }
    int BytesPerPixel() const { return platform::BytesPerPixel(BitCount()); }

private:
    // DWORD elements keep the header aligned for the casts above.
    std::vector<DWORD> m_storage;
};

// A zero-filled info block: header size 40, the given size (positive height: bottom-up rows),
// planes 1, compression BI_RGB, image size = stride x height, and for depths below 16 a colour
// table of 2^bits entries. Returns null when the depth or size is unusable; callers log.
std::unique_ptr<CBitmapInfo> CreateBitmapInfoStruct(int bitsPerPixel, int width, int height);

// A bitmap in memory: its info block and its bottom-up rows.
class CDib {
public:
    explicit CDib(std::unique_ptr<CBitmapInfo> info);

    const CBitmapInfo& Info() const { return *m_info; }
    CBitmapInfo& Info() { return *m_info; }
    BYTE* Bits() { return m_bits.data(); }
    const BYTE* Bits() const { return m_bits.data(); }
    std::size_t BitsSize() const { return m_bits.size(); }
    // Memory row r (0 is the bottom row of the picture).
    BYTE* MemoryRow(int r) {
        return m_bits.data() + static_cast<std::size_t>(r) * m_info->Stride();
    }
    const BYTE* MemoryRow(int r) const {
        return m_bits.data() + static_cast<std::size_t>(r) * m_info->Stride();
    }
    // Row y counted from the top, as screens count.
    BYTE* ScreenRow(int y) { return MemoryRow(m_info->Height() - 1 - y); }
    const BYTE* ScreenRow(int y) const { return MemoryRow(m_info->Height() - 1 - y); }

private:
    std::unique_ptr<CBitmapInfo> m_info;
    std::vector<BYTE> m_bits;
};

}  // namespace platform
