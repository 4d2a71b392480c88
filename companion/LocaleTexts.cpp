/*
 * Loads the texts of one locale as UTF-16, keeping a copy in the user's data folder and refreshing
 * it from the web service. Load compares the stamp in the kept file with the one the service
 * reports, fetches and atomically rewrites the file when they differ, and falls back to the kept
 * file when fetching fails; Text then looks keys up in the table of the last successful load.
 * Files are parsed line by line as key=value, their values decoded from UTF-8 with backslash
 * escapes.
 */
#include "companion/LocaleTexts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace plexon::companion {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr char16_t kReplacement = 0xFFFD;

// Code points above the BMP become a surrogate pair: U+1F600 gives 0xF600 after the subtraction,
// then 0xD83D and 0xDE00. Values above 0x10FFFF and surrogate values themselves become the
// replacement character.
void AppendCodePoint(std::u16string& out, char32_t code) {
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        out += kReplacement;
    } else if (code >= 0x10000) {
        code -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (code >> 10));
        out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
        out += static_cast<char16_t>(code);
    }
}

// The size is checked before reading, so an oversized file is never read into memory; ok is false
// when the size cannot be read, is over the limit or the stream fails.
std::string ReadBounded(const std::filesystem::path& file, std::size_t limit, bool& ok) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    ok = !ec && size <= limit;
    if (!ok)
        return {};
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    ok = static_cast<bool>(in) || in.eof();
    return text.str();
}

// The stamp of a file, read up to its IDS_TIME_STAMP line.
std::string StampOf(std::string_view bytes) {
    return ParseLocaleFile(bytes).stamp;
}

std::string Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                             text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return std::string(text);
}

// The temporary file sits beside the target, so rename replaces the target in one step and readers
// see either the old or the new file; fsync comes first so the new contents are on disk before the
// swap. Any failure removes the temporary file and leaves the target as it was.
bool WriteAtomically(const std::filesystem::path& file, std::string_view text) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    const std::filesystem::path temporary = file.string() + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    const bool ok = written == text.size() && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !ok || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::u16string DecodeLocaleText(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // Only n, r and t in either case are escapes; a back slash before anything else falls
        // through and is kept as a plain character.
        if (lead == '\\' && i + 1 < bytes.size()) {
            const char next = bytes[i + 1];
            const char16_t escaped = (next == 'n' || next == 'N')   ? u'\n'
                                     : (next == 'r' || next == 'R') ? u'\r'
                                     : (next == 't' || next == 'T') ? u'\t'
                                                                    : 0;
            if (escaped != 0) {
                out += escaped;
                i += 2;
                continue;
            }
        }
        if (lead < 0x80) {
            out += static_cast<char16_t>(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t code = 0;
        // Lead bytes 0x80..0xC0 and 0xFC..0xFF leave length 0 and so fail. For C3 A9 the lead
        // gives 3, and (3 << 6) | 0x29 is 0xE9.
        if (lead >= 0xC1 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            length = 4;
            code = lead & 0x07;
        } else if (lead >= 0xF8 && lead <= 0xFB) {
            length = 5;
            code = lead & 0x03;
        }
        bool valid = length != 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                valid = false;
            else
                code = (code << 6) | (next & 0x3F);
        }
        // Only the lead byte is consumed, so each following continuation byte also yields a
        // replacement: a cut-short three-byte sequence of two bytes gives two replacements.
        if (!valid) {
            out += kReplacement;  // a stray or cut-short byte: one replacement, go on after it
            ++i;
            continue;
        }
        AppendCodePoint(out, code);
        i += length;
    }
    return out;
}

// Lines are split on LF with a trailing CR removed; lines without "=" or starting with it are
// skipped. The key runs to the first "=", so values may contain "=". "EOF=-1" ends parsing, a
// later duplicate key replaces the earlier one, and the stamp line is kept both as stamp and as a
// text.
CLocaleTable ParseLocaleFile(std::string_view bytes) {
    CLocaleTable table;
    if (bytes.starts_with(kBom))
        bytes.remove_prefix(kBom.size());
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        bytes = end == std::string_view::npos ? std::string_view{} : bytes.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0)
            continue;
        const std::string key(line.substr(0, eq));
        const std::string_view value = line.substr(eq + 1);
        if (key == "EOF" && value == "-1")
            break;
        if (key == "IDS_TIME_STAMP")
            table.stamp = std::string(value);
        table.texts[key] = DecodeLocaleText(value);
    }
    return table;
}

// Valid pairs are joined before encoding, so D83D DE00 becomes U+1F600 and then F0 9F 98 80; an
// unpaired surrogate is written as U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t code = text[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

CLocaleTexts::CLocaleTexts(CLogger& log) : m_log(log) {}

// Only 1 to 20 letters, digits, "-" and "_" pass, so a locale name can never carry a path
// separator or a dot into FilePath.
bool CLocaleTexts::IsLocaleName(std::string_view locale) {
    if (locale.empty() || locale.size() > 20)
        return false;
    for (const char c : locale) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

std::filesystem::path CLocaleTexts::FilePath(std::string_view locale) {
    if (!IsLocaleName(locale))
        return {};
    std::filesystem::path data;
    // XDG_DATA_HOME is taken only when absolute; without it and without a usable HOME there is no
    // place, and the empty path makes Load fail.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        data = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        data = std::filesystem::path(home) / ".local" / "share";
    else
        return {};
    return data / kLocaleFolderName / (std::string(locale) + ".lang");
}

// A table with no texts counts as failure, and m_table is replaced only on success, so a failed
// load keeps the previous table.
bool CLocaleTexts::LoadFile(const std::filesystem::path& file) {
    bool ok = false;
    const std::string bytes = ReadBounded(file, kMaxLocaleFile, ok);
    if (!ok)
        return false;
    CLocaleTable table = ParseLocaleFile(bytes);
    if (table.texts.empty())
        return false;
    m_table = std::move(table);
    return true;
}

// m_keptFile is true only when the kept file's trimmed stamp matches the service's and that file
// loads. A fetched reply must parse to at least one text; its BOM is stripped and one is put back,
// so the file always holds exactly one, and it is loaded back from disk.
bool CLocaleTexts::Load(CUserData& web, std::string_view locale) {
    m_keptFile = false;
    const std::filesystem::path file = FilePath(locale);
    if (file.empty()) {
        // The name is printed only when it passes IsLocaleName, and at most 20 characters, the
        // longest such name.
        m_log.Log1("Could not initialize string file: no place for locale '%.20s'\n",
                   IsLocaleName(locale) ? std::string(locale).c_str() : "(not a locale name)");
        return false;
    }
    const std::string query = "xml=" + std::string(locale);
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        bool ok = false;
        const std::string stamp = Trim(StampOf(ReadBounded(file, kMaxLocaleFile, ok)));
        std::string serverStamp;
        if (ok && !stamp.empty() &&
            web.Request("/locale/getresource.asp?" + query + "&TimeStamp=1", serverStamp) &&
            Trim(serverStamp) == stamp && LoadFile(file)) {
            m_keptFile = true;
            return true;
        }
    }
    std::string fetched;
    if (web.Request("/locale/getresource.asp?" + query + "&node=OZMIO", fetched)) {
        std::string_view body = fetched;
        if (body.starts_with(kBom))
            body.remove_prefix(kBom.size());
        if (!ParseLocaleFile(body).texts.empty() &&
            WriteAtomically(file, std::string(kBom) + std::string(body)) && LoadFile(file))
            return true;
        m_log.Log1("The locale file the web service sent could not be used\n");
    }
    // The file there is better than none.
    if (LoadFile(file)) {
        m_log.Log1("Using the locale file already there: the web service has no newer one\n");
        return true;
    }
    m_log.Log1("Could not initialize string file\n");
    return false;
}

// A missing key, or a lookup before any successful load, gives an empty string.
std::u16string CLocaleTexts::Text(std::string_view key) const {
    const auto found = m_table.texts.find(std::string(key));
    return found == m_table.texts.end() ? std::u16string() : found->second;
}

}  // namespace plexon::companion
