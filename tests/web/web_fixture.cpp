// Writes packets made by the presenter's own encoder, envelopes and chunks into a folder, with
// a manifest.json and the images a decoder must end with, for the browser viewer's tests.
//   web_fixture OUT_DIR
// Or, for bench/browser_bench.mjs, the packets of one full update (resize and image) of a 32-bit
// WIDTH x HEIGHT picture of a desktop's kind:
//   web_fixture --full WIDTH HEIGHT OUT_FILE
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/log/Logger.h"
#include "engine/capture/UpdateEncoder.h"
#include "engine/capture/UpdateWriter.h"
#include "engine/stream/CompressionEnvelope.h"
#include "engine/stream/StreamFormat.h"
#include "engine/transport/ChunkFormat.h"
#include "platform/Dib.h"
#include "platform/Region.h"

namespace {

using namespace plexon;
namespace fs = std::filesystem;

// A packet sink that keeps a copy of every packet it is given, in send order. It reports success
// for every send and answers every name lookup with participant 7.
class CCollector : public capture::IPacketSink {
public:
    bool SafeSendData(const BYTE* data, std::size_t length, int, bool) override {
        packets.emplace_back(data, data + length);
        return true;
    }
    std::optional<int> ParticipantIdByName(std::string_view) override { return 7; }
    std::vector<std::vector<BYTE>> packets;
};

// Writes each fixture file into the folder and returns its name in quotes, ready to splice into
// the manifest.
class CFixtureWriter {
public:
    explicit CFixtureWriter(fs::path dir) : m_dir(std::move(dir)) {}
    std::string Write(const std::string& name, const std::vector<BYTE>& bytes) {
        std::ofstream out(m_dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // Once one write fails, m_ok stays false, so the single Ok() check at the end covers every
        // file.
        m_ok = m_ok && out.good();
        return "\"" + name + "\"";
    }
    bool Ok() const { return m_ok; }

private:
    fs::path m_dir;
    bool m_ok = true;
};

// The image as a decoder must show it: top-down RGBA.
std::vector<BYTE> ToRgba(const platform::CBitmapInfo& info, const std::vector<BYTE>& bits) {
    // DIB rows are stored bottom-up, so output row y reads source row h-1-y. Stride includes any
    // row padding, while the output is tightly packed w*4 bytes per row.
    const int w = info.Width(), h = info.Height();
    std::vector<BYTE> rgba(static_cast<std::size_t>(w) * h * 4);
    const std::size_t stride = info.Stride();
    for (int y = 0; y < h; ++y) {
        const BYTE* row = bits.data() + static_cast<std::size_t>(h - 1 - y) * stride;
        for (int x = 0; x < w; ++x) {
            BYTE* d = rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4;
            BYTE r = 0, g = 0, b = 0;
            switch (info.BitCount()) {
                case 8: {
                    // 8-bit pixels index the palette. The 4-bit fixtures use 8-bit bitmaps too, so
                    // they also come through here.
                    const RGBQUAD& c = info.Colors()[row[x]];
                    r = c.rgbRed, g = c.rgbGreen, b = c.rgbBlue;
                    break;
                }
                case 16: {
                    // A 16-bit pixel is little-endian 5-5-5. Each 5-bit channel is shifted left by
                    // 3, so 0x7FFF gives 248, 248, 248.
                    const unsigned p = row[2 * x] | row[2 * x + 1] << 8;
                    r = static_cast<BYTE>(((p >> 10) & 31) << 3);
                    g = static_cast<BYTE>(((p >> 5) & 31) << 3);
                    b = static_cast<BYTE>((p & 31) << 3);
                    break;
                }
                case 24:
                    b = row[3 * x], g = row[3 * x + 1], r = row[3 * x + 2];
                    break;
                // Every other depth, here 32-bit, is read as B G R X with the fourth byte ignored.
                // Alpha is always written as 255.
                default:
                    b = row[4 * x], g = row[4 * x + 1], r = row[4 * x + 2];
            }
            d[0] = r, d[1] = g, d[2] = b, d[3] = 255;
        }
    }
    return rgba;
}

// Concatenates the packets in order into one byte stream, as a decoder would receive them.
std::vector<BYTE> Join(const std::vector<std::vector<BYTE>>& packets) {
    std::vector<BYTE> all;
    for (const auto& p : packets)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A desktop's kind of picture: a gradient, a flat window with lines of "text", and a
// photograph-like area.
void PaintFull(const platform::CBitmapInfo& info, std::vector<BYTE>& bits) {
    // A fixed seed, so the bench picture is the same on every run.
    std::mt19937 random(99);
    const int w = info.Width(), h = info.Height();
    const std::size_t stride = info.Stride();
    for (int y = 0; y < h; ++y) {
        BYTE* row = bits.data() + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < w; ++x) {
            BYTE* p = row + 4 * x;
            // The photograph is the quarter where x and y are both past the middle, with up to 5
            // of random noise added to each channel.
            if (x > w / 2 && y > h / 2) {  // the photograph
                p[0] = static_cast<BYTE>((x * 3 + y) / 5 + random() % 6);
                p[1] = static_cast<BYTE>((x + y * 2) / 7 + random() % 6);
                p[2] = static_cast<BYTE>((x ^ y) + random() % 6);
            } else if (x > w / 10 && x < w / 2 && y > h / 8 && y < h - h / 8) {  // a window
                // Ink falls only in every other 14-row band, skipping the first four rows of a
                // band, and on about a third of those pixels.
                const bool ink = (y / 14) % 2 == 0 && (y % 14) > 3 && random() % 3 == 0;
                p[0] = p[1] = p[2] = static_cast<BYTE>(ink ? 30 : 245);
            } else {  // the background
                // p[0] is blue in this B G R X layout, and rises from 90 to just under 190 as y
                // goes from 0 to h-1.
                p[0] = static_cast<BYTE>(90 + y * 100 / h), p[1] = 60, p[2] = 40;
            }
            p[3] = 0;
        }
    }
}

int WriteFull(int width, int height, const char* file) {
    // Each side must be 1 to 8192. atoi gives 0 for text that is not a number, and that is refused
    // here as well, with exit code 2 as for a usage error.
    if (width <= 0 || height <= 0 || width > 8192 || height > 8192) {
        std::fputs("web_fixture: the size is out of range\n", stderr);
        return 2;
    }
    CLogger log("WebFixture", CLogger::DeferInit{});
    log.SetOptions(0, "", -1);
    platform::CBitmapInfo info(32, width, height);
    std::vector<BYTE> bits(info.ImageSize());
    PaintFull(info, bits);
    CCollector sink;
    capture::CUpdateWriter writer(sink, log);
    capture::CUpdateEncoder encoder(writer, log);
    // Resize before image, the same order the viewer session test sends them in.
    writer.SendResizeMessage(width, height);
    encoder.SendFullUpdate(info, bits.data());
    const auto all = Join(sink.packets);
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size()));
    if (!out.good()) {
        std::fputs("web_fixture: cannot write the file\n", stderr);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Bench mode needs exactly four arguments after the program name, the first being --full.
    // Anything else needs exactly one argument, the output folder.
    if (argc == 5 && std::string(argv[1]) == "--full")
        return WriteFull(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    if (argc != 2) {
        std::fputs(
            "usage: web_fixture OUT_DIR\n"
            "       web_fixture --full WIDTH HEIGHT OUT_FILE\n",
            stderr);
        return 2;
    }
    const fs::path dir = argv[1];
    std::error_code ec;
    // The error is ignored here: if the folder cannot be made, the writes into it fail and
    // files.Ok() reports that at the end.
    fs::create_directories(dir, ec);
    CFixtureWriter files(dir);
    CLogger log("WebFixture", CLogger::DeferInit{});
    log.SetOptions(0, "", -1);
    // A fixed seed, so the palettes and pixels, and with them every fixture file, repeat from run
    // to run.
    std::mt19937 random(4711);
    std::string manifest = "{\n\"depths\": [\n";

    // Per depth: a full update, then a partial one after a change, each as the encoder sends it.
    const int depths[] = {4, 8, 16, 24, 32};
    for (std::size_t n = 0; n < std::size(depths); ++n) {
        const int depth = depths[n];
        // Depth 4 uses an 8-bit bitmap whose values stay below 16, and SetFourBitMode tells the
        // writer to send it as 4-bit.
        const bool fourBit = depth == 4;
        const int width = 77, height = 45;  // odd: rows are padded
        platform::CBitmapInfo info(fourBit ? 8 : depth, width, height);
        // Fills whatever palette the bitmap has with random colours.
        for (DWORD i = 0; i < info.ColorCount(); ++i)
            info.Colors()[i] = RGBQUAD{static_cast<BYTE>(random()), static_cast<BYTE>(random()),
                                       static_cast<BYTE>(random()), 0};
        std::vector<BYTE> previous(info.ImageSize());
        // Every byte is random, padding included. In 4-bit mode each value is kept below 16.
        for (auto& b : previous)
            b = static_cast<BYTE>(fourBit ? random() % 16 : random());
        std::vector<BYTE> current = previous;
        // A change inside one tile and one on the right edge.
        const std::size_t stride = info.Stride();
        // x counts bytes, not pixels: bytes 5 to 11 of rows 3 to 8. The 4-bit case adds 3 modulo
        // 16 to stay in range, and the others invert the byte.
        for (int y = 3; y < 9; ++y)
            for (std::size_t x = 5; x < 12; ++x)
                current[y * stride + x] = static_cast<BYTE>(
                    fourBit ? (current[y * stride + x] + 3) % 16 : ~current[y * stride + x]);
        // XOR with 1 keeps a 4-bit value below 16.
        current[40 * stride + stride - 5] ^= fourBit ? 1 : 0x5A;

        CCollector sink;
        capture::CUpdateWriter writer(sink, log);
        writer.SetFourBitMode(fourBit);
        capture::CUpdateEncoder encoder(writer, log);
        writer.SendResizeMessage(width, height);
        encoder.SendFullUpdate(info, previous.data());
        // The full update's packets are copied before the sink is cleared, so the partial update's
        // packets are collected apart from them.
        const auto fullPackets = sink.packets;
        sink.packets.clear();
        bool full = false, sent = false;
        // full comes back true if the encoder sent the change as a full update instead; the
        // manifest records that as partialIsFull.
        encoder.SendUpdate(full, info, current.data(), previous.data(), depth == 8, nullptr, sent,
                           false);
        const std::string tag = std::to_string(depth);
        // Each Write call inside the expression writes its file and yields the quoted name. A
        // comma goes before every entry but the first.
        manifest +=
            std::string(n ? ",\n" : "") + "{\"depth\": " + tag +
            ", \"width\": " + std::to_string(width) + ", \"height\": " + std::to_string(height) +
            ", \"full\": " + files.Write("full-" + tag + ".bin", Join(fullPackets)) +
            ", \"fullPackets\": " + std::to_string(fullPackets.size()) +
            ", \"fullImage\": " + files.Write("full-" + tag + ".rgba", ToRgba(info, previous)) +
            ", \"partial\": " + files.Write("partial-" + tag + ".bin", Join(sink.packets)) +
            ", \"partialIsFull\": " + (full ? "true" : "false") + ", \"partialImage\": " +
            files.Write("partial-" + tag + ".rgba", ToRgba(info, current)) + "}";
    }
    manifest += "\n],\n";

    // A 32-bit cursor: an 8x8 square of one colour with a transparent border, at (10, 12).
    {
        CCollector sink;
        capture::CUpdateWriter writer(sink, log);
        platform::CBitmapInfo cursor(32, 8, 8);
        std::vector<BYTE> bits(cursor.ImageSize());
        const DWORD transparent = 0x00FF00FF;  // B G R X: magenta in the cursor's own format
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                const bool edge = x == 0 || y == 0 || x == 7 || y == 7;
                const DWORD v = edge ? transparent : 0x00123456;
                // A row of eight 32-bit pixels is 32 bytes.
                std::memcpy(bits.data() + y * 32 + x * 4, &v, 4);
            }
        // Only the type is set; 0x4D42 is the little-endian "BM" signature of a bitmap file.
        BITMAPFILEHEADER fileHeader{};
        fileHeader.bfType = 0x4D42;
        // 14 and 40 are the sizes of BITMAPFILEHEADER and BITMAPINFOHEADER.
        writer.SendCursorData(bits.data(), 10, 12, 3, 4, 8, 8, 0, transparent, &fileHeader, 14,
                              cursor.Block(), 40, static_cast<DWORD>(bits.size()));
        writer.SendCursorPosition(20, 22);
        writer.SendRemoteControl(1, "Guest");
        // cursor.bin holds the cursor shape, the position and the remote-control message in that
        // order.
        manifest += "\"cursor\": " + files.Write("cursor.bin", Join(sink.packets)) + ",\n";
    }

    // Envelopes at levels 0 and 6 around the 24-bit full update, and that block cut in chunks.
    std::vector<BYTE> payload;
    {
        // Read back from the file just written, so the envelopes wrap exactly the bytes of
        // full-24.bin.
        std::ifstream in(dir / "full-24.bin", std::ios::binary);
        payload.assign(std::istreambuf_iterator<char>(in), {});
    }
    stream::CEnvelopeCodec codec(log);
    for (const int level : {0, 6}) {
        stream::CGrowBuffer buffer;
        std::size_t total = 0;
        // total receives the length of the envelope; the buffer may be larger, so only total bytes
        // are copied.
        codec.CompressData(payload.data(), payload.size(), 0, buffer, total, level);
        std::vector<BYTE> block(buffer.Data(), buffer.Data() + total);
        manifest += "\"envelope" + std::to_string(level) +
                    "\": " + files.Write("envelope-" + std::to_string(level) + ".bin", block) +
                    ",\n";
        if (level != 6)
            continue;
        // Chunks as the transport cuts them: header, zero byte, data; for target 0 from qid 0x2a.
        const int qid = 0x2a;
        const DWORD blockId = 0x1f;
        // A piece of size/3 + 1 bytes cuts any non-empty block into at most three chunks. For
        // example, 100 bytes become 34, 34 and 32.
        const std::size_t piece = block.size() / 3 + 1;
        std::string list;
        DWORD chunk = 0;
        for (std::size_t at = 0; at < block.size(); at += piece) {
            const std::size_t length = std::min(piece, block.size() - at);
            ++chunk;
            // Chunk numbers start at 1, and the sequence field is 100 plus that number; the
            // block's full size goes in every header.
            std::string header =
                transport::FormatChunkHeader({0, static_cast<DWORD>(length), qid, 100 + chunk,
                                              blockId, chunk, static_cast<DWORD>(block.size())});
            // The header's last character is replaced by the zero byte that separates it from the
            // data.
            header.back() = '\0';
            std::vector<BYTE> bytes(header.begin(), header.end());
            bytes.insert(bytes.end(), block.begin() + static_cast<std::ptrdiff_t>(at),
                         block.begin() + static_cast<std::ptrdiff_t>(at + length));
            bytes.push_back(0);  // a posted chunk carries one trailing zero
            list += std::string(list.empty() ? "" : ", ") +
                    files.Write("chunk-" + std::to_string(chunk) + ".bin", bytes);
        }
        manifest += "\"chunks\": [" + list + "],\n";
    }
    manifest += "\"payload\": \"full-24.bin\"\n}\n";
    std::ofstream(dir / "manifest.json") << manifest;
    if (!files.Ok()) {
        std::fputs("web_fixture: cannot write the files\n", stderr);
        return 1;
    }
    return 0;
}
