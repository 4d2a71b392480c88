/*
 * Builds the viewer's bottom-up back buffer from a bitmap header and colour table, refusing any
 * header whose size, depth or table does not fit, then fills its pixel vector from whole-image and
 * rectangle bodies and rewrites colour-table ranges. A 4-bit stream is stored as 8 bits per pixel,
 * so its packed bodies are unpacked on the way in. Source wraps the same pixel vector as a cached
 * pixman image; for 8-bit images a pixman colour table is built and kept in step by
 * ApplyColorTable.
 */
#include "engine/viewer/BackBuffer.h"

#include <cstring>

#include "engine/stream/StreamFormat.h"
#include "platform/Dib.h"

namespace plexon::viewer {

namespace {

// Any bit count other than 8, 16 or 24 maps to 32-bit x8r8g8b8; Create only lets 8, 16, 24 and 32
// through.
pixman_format_code_t PixmanFormat(int bitCount) {
    switch (bitCount) {
        case 8:
            return PIXMAN_c8;
        case 16:
            return PIXMAN_x1r5g5b5;
        case 24:
            return PIXMAN_r8g8b8;
        default:
            return PIXMAN_x8r8g8b8;
    }
}

}  // namespace

std::unique_ptr<CBackBuffer> CBackBuffer::Create(const BYTE* body, std::size_t length,
                                                 std::string& why) {
    if (length < sizeof(BITMAPINFOHEADER)) {
        why = "header shorter than 40 bytes";
        return nullptr;
    }
    std::unique_ptr<CBackBuffer> buffer(new CBackBuffer);
    BITMAPINFOHEADER& h = buffer->m_header;
    std::memcpy(&h, body, sizeof h);
    // The flag is taken before the header is rewritten to 8 bits, so every later check and the
    // stride use the unpacked 8-bit layout.
    buffer->m_bFourBit = h.biBitCount == 4;
    if (buffer->m_bFourBit)
        h.biBitCount = 8;
    if (h.biBitCount != 8 && h.biBitCount != 16 && h.biBitCount != 24 && h.biBitCount != 32) {
        why = "unsupported bit count";
        return nullptr;
    }
    if (h.biCompression != BI_RGB) {
        why = "compressed images are not supported";
        return nullptr;
    }
    if (h.biWidth <= 0 || h.biHeight <= 0 || h.biWidth > kMaxSide || h.biHeight > kMaxSide) {
        why = "image size outside 1..16384";
        return nullptr;
    }
    // The stride is what the header's image size gives per row; it must be the DIB's own row
    // layout, or rows would be written past each other (or past the end).
    const std::size_t stride = h.biSizeImage / static_cast<DWORD>(h.biHeight);
    // Height 10 with biSizeImage 3005 gives stride 300, but 300 × 10 is not 3005, so a size that
    // does not split into whole rows is refused.
    if (stride != platform::DibStride(h.biBitCount, h.biWidth) ||
        stride * static_cast<std::size_t>(h.biHeight) != h.biSizeImage) {
        why = "image size does not match the width, height and depth";
        return nullptr;
    }
    if (h.biSizeImage > kMaxBytes) {
        why = "image larger than 256 MiB";
        return nullptr;
    }
    const std::size_t tableBytes = length - sizeof h;
    // At most 256 entries, as m_colors holds; entries past biClrUsed stay zero.
    if (h.biClrUsed > 256 || std::size_t{h.biClrUsed} * 4 > tableBytes) {
        why = "colour table count does not fit the message";
        return nullptr;
    }
    std::memcpy(buffer->m_colors, body + sizeof h, std::size_t{h.biClrUsed} * 4);
    // Stops at the first entry with red 255 and no green or blue; with none, the index stays 0.
    for (DWORD i = 0; i < h.biClrUsed; ++i) {
        const RGBQUAD& c = buffer->m_colors[i];
        if (c.rgbBlue == 0 && c.rgbGreen == 0 && c.rgbRed == 255) {
            buffer->m_nTransparentIndex = i;
            break;
        }
    }
    buffer->m_nBytesPerPixel = platform::BytesPerPixel(h.biBitCount);
    buffer->m_nStride = stride;
    // Zero-filled, so the image reads as index or colour 0 until data arrives.
    buffer->m_bits.assign(h.biSizeImage, 0);
    return buffer;
}

CBackBuffer::~CBackBuffer() {
    // pixman does not own m_bits; the image is released here, before the member vector goes.
    if (m_source)
        pixman_image_unref(m_source);
}

bool CBackBuffer::ApplyImageData(const BYTE* data, std::size_t length, std::string& why) {
    const std::size_t size = m_bits.size();
    if (m_bFourBit) {
        // The packed body must be exactly what unpacks to the full image, one nibble per pixel.
        if (length != stream::NibblePackedSize(size)) {
            why = "packed image data of the wrong length";
            return false;
        }
        stream::NibbleUnpack(data, size, m_bits.data());
        return true;
    }
    if (length != size) {
        why = "image data of the wrong length";
        return false;
    }
    std::memcpy(m_bits.data(), data, size);
    return true;
}

bool CBackBuffer::ApplyRect(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                            const BYTE* pixels, std::size_t pixelBytes, std::string& why) {
    // 64-bit sums: no field can wrap past a check.
    if (x < 0 || y < 0 || width < 0 || height < 0 || std::int64_t{x} + width > Width() ||
        std::int64_t{y} + height > Height()) {
        why = "rectangle outside the image";
        return false;
    }
    const std::size_t bpp = static_cast<std::size_t>(m_nBytesPerPixel);
    // In 4-bit mode each source row is nibble-packed, while the destination row is written
    // unpacked.
    const std::size_t rowBytes = m_bFourBit ? stream::NibblePackedSize(width) : width * bpp;
    if (rowBytes * static_cast<std::size_t>(height) > pixelBytes) {
        why = "rectangle longer than its message";
        return false;
    }
    for (std::int32_t i = 0; i < height; ++i) {
        // Rectangle row i, counted from the top, lands in memory row Height - 1 - (y + i): with
        // height 100 and y 0, row 0 goes to the last row, 99.
        BYTE* row = m_bits.data() + static_cast<std::size_t>(Height() - y - i - 1) * m_nStride +
                    static_cast<std::size_t>(x) * bpp;
        const BYTE* src = pixels + static_cast<std::size_t>(i) * rowBytes;
        if (m_bFourBit)
            stream::NibbleUnpack(src, static_cast<std::size_t>(width), row);
        else
            std::memcpy(row, src, rowBytes);
    }
    // A zero width or height copies nothing and still succeeds.
    return true;
}

bool CBackBuffer::ApplyColorTable(std::uint32_t first, std::uint32_t last, const BYTE* entries,
                                  bool& changed, std::string& why) {
    changed = false;
    // A 4-bit stream passes, since its header was rewritten to 8 bits.
    if (BitCount() != 8) {
        why = "the image has no colour table";
        return false;
    }
    if (last < first || last > 255) {
        why = "colour range outside the table";
        return false;
    }
    // Reads (last - first + 1) × 4 bytes from entries: first 10, last 12 reads 12; the caller must
    // supply that many.
    const std::size_t bytes = (std::size_t{last} - first + 1) * 4;
    // Compared before the copy overwrites the old entries.
    changed = std::memcmp(m_colors + first, entries, bytes) != 0;
    std::memcpy(m_colors + first, entries, bytes);
    // The pixman table exists only once Source has run for an 8-bit image.
    if (changed && m_indexed)
        UpdateIndexed();
    return true;
}

void CBackBuffer::UpdateIndexed() {
    for (int i = 0; i < 256; ++i) {
        const RGBQUAD& c = m_colors[i];
        // All 256 entries, opaque, as 0xAARRGGBB from the RGBQUAD's blue, green and red.
        m_indexed->rgba[i] = 0xFF000000u | std::uint32_t{c.rgbRed} << 16 |
                             std::uint32_t{c.rgbGreen} << 8 | c.rgbBlue;
    }
}

pixman_image_t* CBackBuffer::Source() {
    if (m_source)
        return m_source;
    if (BitCount() == 8 && !m_indexed) {
        m_indexed = std::make_unique<pixman_indexed_t>();
        std::memset(m_indexed.get(), 0, sizeof(pixman_indexed_t));
        // Marks the pixman table as holding colours rather than grey levels.
        m_indexed->color = 1;
        UpdateIndexed();
    }
    // Bottom-up rows: start at the top row (the last in memory) and step backwards.
    BYTE* top = m_bits.data() + static_cast<std::size_t>(Height() - 1) * m_nStride;
    // Cached until the destructor; a failed creation leaves m_source null, so the next call tries
    // again.
    m_source = pixman_image_create_bits(PixmanFormat(BitCount()), Width(), Height(),
                                        reinterpret_cast<std::uint32_t*>(top),
                                        -static_cast<int>(m_nStride));
    if (m_source && m_indexed)
        pixman_image_set_indexed(m_source, m_indexed.get());
    return m_source;
}

}  // namespace plexon::viewer
