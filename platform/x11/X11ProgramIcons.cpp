/*
 * Finds a window's program icon as PNG bytes. The window's own _NET_WM_ICON comes first: the size
 * nearest 32 pixels is picked and encoded with libpng. Failing that, the window's class hint is
 * matched against desktop files in the XDG data folders, and their Icon= value is resolved to a
 * PNG in the hicolor theme or the pixmaps folder. Desktop-file results are cached per instance and
 * class, misses included as empty strings. IconPng holds a mutex because one connection and the
 * cache are shared across calls.
 */
#include "platform/x11/X11ProgramIcons.h"

#include <png.h>

#include <X11/Xatom.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace platform::x11 {

namespace {

// At most this much of a window's _NET_WM_ICON is read: every size up to the largest side
// accepted, several times over.
constexpr long kMaxIconLongs = 1L << 19;
// Icon files that are empty or larger than 1 MiB are not read.
constexpr std::uintmax_t kMaxIconFileBytes = 1 << 20;

// libpng's write callback appends to the std::string given as the io pointer; nothing is buffered,
// so flushing does nothing.
void AppendBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

void FlushNothing(png_structp) {}

// libpng reports errors by longjmp: everything that needs releasing lives outside the jump.
bool WritePng(int width, int height, const std::vector<std::uint32_t>& argb, std::string& out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    // Made before setjmp: a longjmp lands back in this frame, and the vector is released when the
    // error branch returns.
    std::vector<png_byte> row(static_cast<std::size_t>(width) * 4);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_set_write_fn(png, &out, &AppendBytes, &FlushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // ARGB to RGBA, alpha not premultiplied. Example: 0x80FF8000 gives R FF, G 80, B 00, A
            // 80.
            const std::uint32_t p = argb[static_cast<std::size_t>(y) * width + x];
            row[x * 4 + 0] = static_cast<png_byte>(p >> 16);
            row[x * 4 + 1] = static_cast<png_byte>(p >> 8);
            row[x * 4 + 2] = static_cast<png_byte>(p);
            row[x * 4 + 3] = static_cast<png_byte>(p >> 24);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string ReadSmallFile(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // An unreadable, empty or oversized file yields an empty string, which IsPng rejects.
    if (error || size == 0 || size > kMaxIconFileBytes)
        return {};
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return bytes;
}

bool IsPng(const std::string& bytes) {
    // The 8-byte PNG signature followed by at least one more byte.
    return bytes.size() > 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

// The Icon= and StartupWMClass= values of a desktop file's [Desktop Entry] group.
void ReadDesktopEntry(const std::filesystem::path& path, std::string& icon, std::string& wmClass) {
    std::ifstream file(path);
    std::string line;
    bool inEntry = false;
    // Later keys override earlier ones, and other groups are skipped. Localized keys such as
    // Icon[xx]= do not match the "Icon=" prefix.
    while (std::getline(file, line)) {
        if (!line.empty() && line.front() == '[') {
            inEntry = line.rfind("[Desktop Entry]", 0) == 0;
            continue;
        }
        if (!inEntry)
            continue;
        if (line.rfind("Icon=", 0) == 0)
            icon = line.substr(5);
        else if (line.rfind("StartupWMClass=", 0) == 0)
            wmClass = line.substr(15);
    }
}

// A named icon as a PNG file of the hicolor theme or the pixmaps folder.
std::string FindIconFile(const std::string& name, const std::vector<std::string>& dataFolders) {
    if (name.empty())
        return {};
    const std::filesystem::path named(name);
    // An absolute value is accepted only as an existing .png file.
    if (named.is_absolute())
        return named.extension() == ".png" && std::filesystem::exists(named) ? name : "";
    // A bare name only: a value with folders in it names no theme icon.
    if (name.find('/') != std::string::npos)
        return {};
    // The order in which sizes are preferred. Folders are searched first, so an earlier data
    // folder wins even with a less preferred size.
    static const char* const kSizes[] = {"32x32",   "48x48",   "24x24", "64x64",
                                         "128x128", "256x256", "16x16"};
    for (const std::string& folder : dataFolders) {
        for (const char* size : kSizes) {
            const auto path = std::filesystem::path(folder) / "icons" / "hicolor" / size / "apps" /
                              (name + ".png");
            if (std::filesystem::exists(path))
                return path.string();
        }
        const auto pixmap = std::filesystem::path(folder) / "pixmaps" / (name + ".png");
        if (std::filesystem::exists(pixmap))
            return pixmap.string();
    }
    return {};
}

}  // namespace

std::string EncodePng(int width, int height, const std::vector<std::uint32_t>& argb) {
    // Empty for non-positive sizes, a pixel count other than width×height, or a libpng error.
    if (width <= 0 || height <= 0 ||
        argb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
        return {};
    std::string out;
    if (!WritePng(width, height, argb, out))
        return {};
    return out;
}

// The value is a run of entries, each a width, a height and then width×height ARGB pixels, one per
// long. The entry whose larger side is nearest wanted wins, and ties keep the earlier one: with
// 16x16 and 48x48 and wanted 32, both are 16 off, so 16x16 is chosen. A malformed entry stops the
// scan, and entries before it still count.
bool PickIcon(const std::vector<unsigned long>& value, int wanted, int& width, int& height,
              std::vector<std::uint32_t>& argb) {
    std::size_t best = value.size();
    int bestDistance = 0;
    for (std::size_t at = 0; at + 2 <= value.size();) {
        const unsigned long w = value[at], h = value[at + 1];
        if (w == 0 || h == 0 || w > kMaxProgramIconSide || h > kMaxProgramIconSide)
            break;  // a size that no icon has: the rest cannot be read either
        const std::size_t pixels = w * h;
        // The pixels must fit in what remains after the two size values.
        if (pixels > value.size() - at - 2)
            break;
        const int distance = std::abs(static_cast<int>(std::max(w, h)) - wanted);
        if (best == value.size() || distance < bestDistance) {
            best = at;
            bestDistance = distance;
        }
        at += 2 + pixels;
    }
    if (best == value.size())
        return false;
    width = static_cast<int>(value[best]);
    height = static_cast<int>(value[best + 1]);
    // Each long keeps its pixel in the low 32 bits; converting to uint32 drops any higher bits.
    argb.assign(value.begin() + static_cast<std::ptrdiff_t>(best + 2),
                value.begin() + static_cast<std::ptrdiff_t>(best + 2) +
                    static_cast<std::ptrdiff_t>(width) * height);
    return true;
}

// The XDG base-directory order: the user's data home (or ~/.local/share), then XDG_DATA_DIRS, or
// its default list when it is unset or empty.
std::vector<std::string> XdgDataFolders() {
    std::vector<std::string> folders;
    if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home)
        folders.emplace_back(home);
    else if (const char* user = std::getenv("HOME"); user && *user)
        folders.push_back(std::string(user) + "/.local/share");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::stringstream list(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
    std::string folder;
    while (std::getline(list, folder, ':'))
        if (!folder.empty())
            folders.push_back(folder);
    return folders;
}

// Matching ignores case. A desktop file matches when its stem equals the class or the instance, or
// when its StartupWMClass equals either one. The first match whose icon resolves wins; within a
// folder this depends on directory iteration order, which is unspecified.
std::string DesktopIconFile(const std::string& instance, const std::string& className,
                            const std::vector<std::string>& dataFolders) {
    const std::string wantedClass = Lower(className);
    const std::string wantedInstance = Lower(instance);
    for (const std::string& folder : dataFolders) {
        const auto applications = std::filesystem::path(folder) / "applications";
        std::error_code error;
        std::filesystem::directory_iterator it(applications, error), end;
        for (; !error && it != end; it.increment(error)) {
            const auto& path = it->path();
            if (path.extension() != ".desktop")
                continue;
            std::string icon, wmClass;
            const std::string stem = Lower(path.stem().string());
            const bool byName = (!wantedClass.empty() && stem == wantedClass) ||
                                (!wantedInstance.empty() && stem == wantedInstance);
            if (!byName) {
                ReadDesktopEntry(path, icon, wmClass);
                const std::string declared = Lower(wmClass);
                if (declared.empty() || (declared != wantedClass && declared != wantedInstance))
                    continue;
            } else {
                ReadDesktopEntry(path, icon, wmClass);
            }
            if (std::string file = FindIconFile(icon, dataFolders); !file.empty())
                return file;
        }
    }
    return {};
}

std::unique_ptr<CX11ProgramIcons> CX11ProgramIcons::Create(plexon::CLogger& log,
                                                           const char* displayName) {
    auto display = CXDisplay::Open(displayName);
    if (!display) {
        log.Log1("Program icons: cannot open the X display\n");
        return nullptr;
    }
    return std::unique_ptr<CX11ProgramIcons>(new CX11ProgramIcons(log, std::move(display)));
}

std::string CX11ProgramIcons::IconPng(HWND hWnd) {
    // Held for the whole call: the connection and m_byClass are shared.
    std::lock_guard lock(m_mutex);
    Display* display = m_display->Get();
    const Window window = static_cast<Window>(hWnd);
    {
        CXErrorTrap trap(display);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // At most kMaxIconLongs longs are read; a longer icon list is cut short, and PickIcon
        // stops at the entry that no longer fits.
        const int status = XGetWindowProperty(display, window, m_display->GetAtom("_NET_WM_ICON"),
                                              0, kMaxIconLongs, False, XA_CARDINAL, &type, &format,
                                              &count, &after, &data);
        XPtr<unsigned char> owned(data);
        // The trap covers a window that is destroyed before or during the read.
        if (!trap.Failed() && status == Success && type == XA_CARDINAL && format == 32 && data) {
            const auto* longs = reinterpret_cast<const unsigned long*>(data);
            const std::vector<unsigned long> value(longs, longs + count);
            int width = 0, height = 0;
            std::vector<std::uint32_t> argb;
            if (PickIcon(value, 32, width, height, argb))
                if (std::string png = EncodePng(width, height, argb); !png.empty())
                    return png;
        }
    }
    std::string instance, className;
    {
        CXErrorTrap trap(display);
        XClassHint hint{};
        if (XGetClassHint(display, window, &hint) && !trap.Failed()) {
            if (hint.res_name)
                instance = hint.res_name;
            if (hint.res_class)
                className = hint.res_class;
        }
        // hint starts zeroed, so each name is freed only if it was set, whatever the call
        // returned.
        if (hint.res_name)
            XFree(hint.res_name);
        if (hint.res_class)
            XFree(hint.res_class);
    }
    if (instance.empty() && className.empty())
        return {};
    // Misses are cached as empty strings too, so each instance and class pair searches the desktop
    // files once; files added later are not seen.
    const std::string key = instance + "\n" + className;
    auto cached = m_byClass.find(key);
    if (cached == m_byClass.end()) {
        const std::string file = DesktopIconFile(instance, className, XdgDataFolders());
        std::string bytes = file.empty() ? std::string() : ReadSmallFile(file);
        // Anything that is not a PNG is treated, and cached, as no icon.
        if (!IsPng(bytes))
            bytes.clear();
        cached = m_byClass.emplace(key, std::move(bytes)).first;
    }
    return cached->second;
}

}  // namespace platform::x11
