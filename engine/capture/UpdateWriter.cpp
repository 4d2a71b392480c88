/*
 * Frames update stream messages and delivers them through the packet sink. Each message is an
 * 8-byte header holding the command and body length, followed by the body. In append mode,
 * messages collect in m_updateBuffer between SendBeginUpdate, which empties it, and SendEndUpdate,
 * which sends the whole buffer as one packet and empties it again. In the other mode, Emit sends
 * each message as its own packet to every participant. Four-bit mode changes only the image
 * payloads, which are nibble-packed before framing.
 */
#include "engine/capture/UpdateWriter.h"

#include <cstring>
#include <vector>

#include "engine/stream/StreamFormat.h"

namespace plexon::capture {

using namespace plexon::stream;

namespace {

// The command goes in the first four bytes and the body length, without the header, in the next
// four.
void PutHeader(BYTE* at, std::uint32_t command, std::size_t bodyLength) {
    PutU32(at, command);
    PutU32(at + 4, static_cast<std::uint32_t>(bodyLength));
}

}  // namespace

CUpdateWriter::CUpdateWriter(IPacketSink& sink, CLogger& log) : m_sink(sink), m_log(log) {}

// Grows the buffer by header plus body, writes the header and leaves the body for the caller to
// fill.
BYTE* CUpdateWriter::AppendMessage(std::uint32_t command, std::size_t bodyLength) {
    BYTE* at = m_updateBuffer.Extend(kMessageHeaderSize + bodyLength);
    PutHeader(at, command, bodyLength);
    return at + kMessageHeaderSize;
}

// Appending cannot fail here, so only standalone sends can return false. Those go to target 0,
// unverified.
bool CUpdateWriter::Emit(bool append, std::uint32_t command, const void* body,
                         std::size_t bodyLength) {
    if (append) {
        BYTE* at = AppendMessage(command, bodyLength);
        if (bodyLength)
            std::memcpy(at, body, bodyLength);
        return true;
    }
    std::vector<BYTE> packet(kMessageHeaderSize + bodyLength);
    PutHeader(packet.data(), command, bodyLength);
    if (bodyLength)
        std::memcpy(packet.data() + kMessageHeaderSize, body, bodyLength);
    return m_sink.SafeSendData(packet.data(), packet.size(), 0, false);
}

bool CUpdateWriter::SendResizeMessage(int width, int height) {
    m_log.Log2("SendResizeMessage(%d,%d)\n", width, height);
    BYTE body[8];
    PutU32(body, static_cast<std::uint32_t>(width));
    PutU32(body + 4, static_cast<std::uint32_t>(height));
    return Emit(false, kResize, body, sizeof body);
}

bool CUpdateWriter::SendBitmapFileHeader(bool append, const BITMAPFILEHEADER& header) {
    m_log.Log2("SendBitmapFileHeader(%ld)\n", static_cast<long>(sizeof header));
    return Emit(append, kBitmapFileHeader, &header, sizeof header);
}

// The body is the info header immediately followed by the color table, with no length or padding
// between them.
bool CUpdateWriter::SendBitmapInfoHeader(bool append, const void* header, DWORD headerLength,
                                         const void* colorTable, DWORD colorTableLength) {
    const std::size_t length = std::size_t{headerLength} + colorTableLength;
    m_log.Log2("SendBitmapInfoHeader(%ld)\n", static_cast<long>(length));
    std::vector<BYTE> body(length);
    if (headerLength)
        std::memcpy(body.data(), header, headerLength);
    if (colorTableLength)
        std::memcpy(body.data() + headerLength, colorTable, colorTableLength);
    return Emit(append, kBitmapInfoHeader, body.data(), body.size());
}

// Emptying the buffer first means anything appended before the begin message is discarded, so the
// begin must come first in every append cycle.
bool CUpdateWriter::SendBeginUpdate(bool append) {
    m_log.Log2("SendBeginUpdate(%d)\n", append ? 1 : 0);
    if (append)
        m_updateBuffer.Reset();
    const BYTE zero[4] = {};
    return Emit(append, kBeginUpdate, zero, sizeof zero);
}

bool CUpdateWriter::SendEndUpdate(bool append) {
    m_log.Log2("SendEndUpdate()\n");
    const BYTE zero[4] = {};
    if (!append)
        return Emit(false, kEndUpdate, zero, sizeof zero);
    Emit(true, kEndUpdate, zero, sizeof zero);
    m_log.Log2("Calling SafeSendData(%ld)\n", static_cast<long>(m_updateBuffer.Length()));
    const bool sent = m_sink.SafeSendData(m_updateBuffer.Data(), m_updateBuffer.Length(), 0, false);
    // Emptied whether or not the send worked: a failed packet is never sent again.
    m_updateBuffer.Reset();
    return sent;
}

bool CUpdateWriter::SendBitmapImageData(bool append, const BYTE* bits, DWORD length) {
    m_log.Log2("SendBitmapImageData(%ld)\n", static_cast<long>(length));
    // Without four-bit mode the pixels pass through untouched.
    if (!m_bFourBit)
        return Emit(append, kBitmapImageData, bits, length);
    std::vector<BYTE> packed(NibblePackedSize(length));
    NibblePack(bits, length, packed.data());
    return Emit(append, kBitmapImageData, packed.data(), packed.size());
}

// Negative width or height counts as zero. In four-bit mode each source row is length / rows
// bytes: with height 4 and length 128, rows are read 32 bytes apart and each is packed to
// NibblePackedSize(width) bytes.
bool CUpdateWriter::SendBitmapRect(bool append, int x, int y, int width, int height,
                                   const BYTE* pixels, DWORD length) {
    const std::size_t rows = height > 0 ? static_cast<std::size_t>(height) : 0;
    const std::size_t packedRow = NibblePackedSize(width > 0 ? static_cast<std::size_t>(width) : 0);
    const std::size_t pixelBytes = m_bFourBit ? packedRow * rows : length;
    std::vector<BYTE> body(kBitmapRectHeaderSize + pixelBytes);
    PutU32(body.data(), static_cast<std::uint32_t>(x));
    PutU32(body.data() + 4, static_cast<std::uint32_t>(y));
    PutU32(body.data() + 8, static_cast<std::uint32_t>(width));
    PutU32(body.data() + 12, static_cast<std::uint32_t>(height));
    BYTE* out = body.data() + kBitmapRectHeaderSize;
    if (!m_bFourBit) {
        if (length)
            std::memcpy(out, pixels, length);
    } else {
        const std::size_t rowBytes = rows ? length / rows : 0;
        for (std::size_t r = 0; r < rows; ++r)
            NibblePack(pixels + r * rowBytes, static_cast<std::size_t>(width), out + r * packedRow);
    }
    return Emit(append, kBitmapRect, body.data(), body.size());
}

bool CUpdateWriter::SendColorTable(bool append, int first, int last, const RGBQUAD* colorTable) {
    // A bad range returns false and sends nothing.
    if (first < 0 || last > 255 || last < first)
        return false;
    // The range is inclusive: first 0 and last 255 give 256 entries, or 1024 bytes of RGBQUAD
    // values, copied from colorTable + first.
    const std::size_t entries = static_cast<std::size_t>(last - first + 1);
    std::vector<BYTE> body(kColorTableHeaderSize + 4 * entries);
    PutU32(body.data(), static_cast<std::uint32_t>(first));
    PutU32(body.data() + 4, static_cast<std::uint32_t>(last));
    std::memcpy(body.data() + kColorTableHeaderSize, colorTable + first, 4 * entries);
    return Emit(append, kColorTable, body.data(), body.size());
}

bool CUpdateWriter::SendCursorPosition(int x, int y) {
    m_log.Log3("SendCursorPosition(%d,%d)\n", x, y);
    BYTE body[8];
    PutU32(body, static_cast<std::uint32_t>(x));
    PutU32(body + 4, static_cast<std::uint32_t>(y));
    return Emit(false, kCursorPosition, body, sizeof body);
}

bool CUpdateWriter::SendCursorData(const BYTE* bits, int x, int y, int hotX, int hotY, int width,
                                   int height, int hidden, DWORD transparentColor,
                                   const void* fileHeader, DWORD fileHeaderLength, const void* info,
                                   DWORD infoLength, DWORD bitsLength) {
    m_log.Log2("SendCursorData(%d,%d,%d,%d,...,%ld,%ld)\n", x, y, hotX, hotY,
               static_cast<long>(infoLength), static_cast<long>(bitsLength));
    // The body has eleven 32-bit words in the order below, then the file header, info and bits
    // back to back; the three length words let a reader split them apart.
    std::vector<BYTE> body(kCursorDataFixedSize + std::size_t{fileHeaderLength} + infoLength +
                           bitsLength);
    const std::uint32_t words[11] = {static_cast<std::uint32_t>(x),
                                     static_cast<std::uint32_t>(y),
                                     static_cast<std::uint32_t>(hotX),
                                     static_cast<std::uint32_t>(hotY),
                                     static_cast<std::uint32_t>(width),
                                     static_cast<std::uint32_t>(height),
                                     static_cast<std::uint32_t>(hidden),
                                     transparentColor,
                                     fileHeaderLength,
                                     infoLength,
                                     bitsLength};
    for (int i = 0; i < 11; ++i)
        PutU32(body.data() + 4 * i, words[i]);
    BYTE* out = body.data() + kCursorDataFixedSize;
    if (fileHeaderLength)
        std::memcpy(out, fileHeader, fileHeaderLength);
    if (infoLength)
        std::memcpy(out + fileHeaderLength, info, infoLength);
    if (bitsLength)
        std::memcpy(out + fileHeaderLength + infoLength, bits, bitsLength);
    return Emit(false, kCursorData, body.data(), body.size());
}

// An empty name targets everyone (0). A name that matches no participant is logged and rejected
// without sending.
bool CUpdateWriter::SendRemoteControl(int state, std::string_view name) {
    int target = 0;
    if (!name.empty()) {
        const std::optional<int> id = m_sink.ParticipantIdByName(name);
        if (!id) {
            m_log.Log2("SendRemoteControl(%d,%.*s)\n", state, static_cast<int>(name.size()),
                       name.data());
            return false;
        }
        target = *id;
    }
    return SendRemoteControlTo(state, name, target);
}

// This is the only verified send in this file, and the only one that may go to a single
// participant.
bool CUpdateWriter::SendRemoteControlTo(int state, std::string_view name, int target) {
    m_log.Log2("SendRemoteControl(%d,%.*s)\n", state, static_cast<int>(name.size()), name.data());
    std::vector<BYTE> packet(kMessageHeaderSize + kRemoteControlHeaderSize + name.size());
    PutHeader(packet.data(), kRemoteControl, kRemoteControlHeaderSize + name.size());
    PutU32(packet.data() + kMessageHeaderSize, static_cast<std::uint32_t>(state));
    PutU32(packet.data() + kMessageHeaderSize + 4, static_cast<std::uint32_t>(name.size()));
    if (!name.empty())
        std::memcpy(packet.data() + kMessageHeaderSize + 8, name.data(), name.size());
    return m_sink.SafeSendData(packet.data(), packet.size(), target, true);
}

}  // namespace plexon::capture
