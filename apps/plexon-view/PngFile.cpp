/*
 * Writes a paint surface to a PNG file. WritePng checks the surface and opens path + ".part", then
 * WriteRows encodes it through libpng as 8-bit RGB. WritePng then flushes the file, closes it and
 * renames the temporary over the path. On any failure the temporary is removed and error holds one
 * line.
 */
#include "apps/plexon-view/PngFile.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace plexon::view {

namespace {

// Deleter for unique_ptr, so the file is closed on every return path out of WritePng's inner
// scope.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// libpng reports errors by longjmp: everything that needs releasing lives outside the jump.
bool WriteRows(std::FILE* file, const platform::PaintSurface& surface, std::string& error) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) {
        error = "cannot start the PNG writer";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // Created before setjmp, so a longjmp back does not cross its construction. It holds 3 bytes
    // per pixel: width 640 gives 1920 bytes.
    std::vector<png_byte> row(static_cast<std::size_t>(surface.width) * 3);
    // setjmp returns 0 on the first pass; a later libpng error longjmps back here with nonzero,
    // and both cases release the write and info structs.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        error = "the PNG writer failed";
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(surface.width),
                 static_cast<png_uint_32>(surface.height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < surface.height; ++y) {
        const std::uint32_t* pixels = surface.Row(y);
        for (int x = 0; x < surface.width; ++x) {
            row[3 * x] = static_cast<png_byte>(pixels[x] >> 16);
            row[3 * x + 1] = static_cast<png_byte>(pixels[x] >> 8);
            row[3 * x + 2] = static_cast<png_byte>(pixels[x]);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool WritePng(const std::string& path, const platform::PaintSurface& surface, std::string& error) {
    // Checked before any file is created, so nothing is left behind for an empty or missing
    // picture.
    if (surface.width <= 0 || surface.height <= 0 || !surface.pixels) {
        error = "there is no picture to write";
        return false;
    }
    const std::string temporary = path + ".part";
    {
        // "wb" truncates a .part left by an earlier run.
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(temporary.c_str(), "wb"));
        if (!file) {
            error = "cannot write " + temporary + ": " + std::strerror(errno);
            return false;
        }
        if (!WriteRows(file.get(), surface, error)) {
            // Closes the file before removing it.
            file.reset();
            std::remove(temporary.c_str());
            return false;
        }
        // Makes buffered write failures, such as a full disk, show here; FileCloser ignores what
        // fclose returns.
        if (std::fflush(file.get()) != 0) {
            error = "cannot write " + temporary + ": " + std::strerror(errno);
            file.reset();
            std::remove(temporary.c_str());
            return false;
        }
    }
    // Reached after the inner scope has closed the file; rename replaces an existing path in one
    // step.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace plexon::view
