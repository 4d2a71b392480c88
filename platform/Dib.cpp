/*
 * Builds DIB info blocks and pixel buffers. CreateBitmapInfoStruct checks the depth and size, the
 * CBitmapInfo constructor fills the header and zeroes any colour table, and CDib allocates zeroed
 * rows sized from that header. DibStride is the row-size rule they share.
 */
#include "platform/Dib.h"

#include <limits>

namespace platform {

int BytesPerPixel(int bitsPerPixel) {
    switch (bitsPerPixel) {
        case 8:
            return 1;
        case 16:
            return 2;
        case 24:
            return 3;
        default:
            return 4;
    }
}

DWORD DibStride(int bitsPerPixel, int width) {
    // Computed in 64 bits so large widths cannot wrap; e.g. 24 bits and width 5: 120+31=151,
    // masked to 128, giving 16 bytes.
    return static_cast<DWORD>(((static_cast<std::uint64_t>(bitsPerPixel) * width + 31) & ~31ULL) /
                              8);
}

CBitmapInfo::CBitmapInfo(int bitsPerPixel, int width, int height) {
    const DWORD colors = bitsPerPixel < 16 ? (1u << bitsPerPixel) : 0;
    // 40 header bytes plus 4 per colour is always a multiple of 4, so the division is exact; 8
    // bits gives 256 colours, (40+1024)/4=266 DWORDs.
    m_storage.assign((sizeof(BITMAPINFOHEADER) + 4 * colors) / sizeof(DWORD), 0);
    BITMAPINFOHEADER& h = Header();
    h.biSize = sizeof(BITMAPINFOHEADER);
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = static_cast<WORD>(bitsPerPixel);
    h.biCompression = BI_RGB;
    h.biSizeImage = DibStride(bitsPerPixel, width) * static_cast<DWORD>(height);
    h.biClrUsed = colors;
    h.biClrImportant = 0;
}

std::unique_ptr<CBitmapInfo> CreateBitmapInfoStruct(int bitsPerPixel, int width, int height) {
    const bool depthOk = bitsPerPixel == 1 || bitsPerPixel == 4 || bitsPerPixel == 8 ||
                         bitsPerPixel == 16 || bitsPerPixel == 24 || bitsPerPixel == 32;
    // The image size field is 32 bits: refuse sizes whose bits it cannot count.
    const std::uint64_t size =
        depthOk && width > 0 && height > 0
            ? static_cast<std::uint64_t>(DibStride(bitsPerPixel, width)) * height
            : 0;
    // Zero here covers a bad depth or a non-positive width or height.
    if (size == 0 || size > std::numeric_limits<LONG>::max())
        return nullptr;
    return std::make_unique<CBitmapInfo>(bitsPerPixel, width, height);
}

// m_info is declared before m_bits, so it is already moved in when ImageSize() sizes the buffer;
// info must not be null.
CDib::CDib(std::unique_ptr<CBitmapInfo> info)
    : m_info(std::move(info)), m_bits(m_info->ImageSize(), 0) {}

}  // namespace platform
