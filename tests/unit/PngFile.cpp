#include "tests/unit/PngFile.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <vector>

namespace plexon::test {
namespace {

// libpng's read and info structures, destroyed with the object.
class CPngReader {
public:
    CPngReader()
        : m_png(png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr)),
          m_info(m_png ? png_create_info_struct(m_png) : nullptr) {}
    ~CPngReader() { png_destroy_read_struct(&m_png, &m_info, nullptr); }
    CPngReader(const CPngReader&) = delete;
    CPngReader& operator=(const CPngReader&) = delete;
    png_structp Png() const { return m_png; }
    png_infop Info() const { return m_info; }

private:
    png_structp m_png;
    png_infop m_info;
};

// Reads the header and rows into picture. A libpng error leaves by longjmp past this frame,
// so it is never inlined into the frame that set the mark, and owns nothing itself.
[[gnu::noinline]] bool ReadRows(png_structp png, png_infop info, std::FILE* file, Picture& picture,
                                std::vector<png_byte>& row) {
    png_init_io(png, file);
    png_read_info(png, info);
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB || png_get_bit_depth(png, info) != 8)
        return false;
    picture.width = static_cast<int>(png_get_image_width(png, info));
    picture.height = static_cast<int>(png_get_image_height(png, info));
    picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
    row.resize(static_cast<std::size_t>(picture.width) * 3);
    for (int y = 0; y < picture.height; ++y) {
        png_read_row(png, row.data(), nullptr);
        for (int x = 0; x < picture.width; ++x)
            picture.pixels[static_cast<std::size_t>(y) * picture.width + x] =
                (row[3 * x] << 16) | (row[3 * x + 1] << 8) | row[3 * x + 2];
    }
    return true;
}

}  // namespace

std::optional<Picture> ReadPng(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (!file)
        return std::nullopt;
    CPngReader reader;
    png_structp png = reader.Png();
    png_infop info = reader.Info();
    if (!png || !info)
        return std::nullopt;
    // Everything a libpng error may jump over is made before the jump's mark.
    Picture picture;
    std::vector<png_byte> row;
    if (setjmp(png_jmpbuf(png)))
        return std::nullopt;
    if (!ReadRows(png, info, file.get(), picture, row))
        return std::nullopt;
    return picture;
}

}  // namespace plexon::test
