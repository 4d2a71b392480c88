// The presenter's writers of the update stream. Update messages are appended to the update
// buffer (append mode, as the capture cycle uses them) or sent at once in a packet of their own;
// resize, cursor and remote-control messages always go alone. Every packet leaves through the
// packet sink, which stands for the controller's SafeSendData.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/log/Logger.h"
#include "engine/stream/GrowBuffer.h"
#include "platform/WinTypes.h"

namespace plexon::capture {

class IPacketSink {
public:
    virtual ~IPacketSink() = default;
    // Sends one packet to a participant (0: everyone); verified asks for acknowledged delivery.
    virtual bool SafeSendData(const BYTE* data, std::size_t length, int target, bool verified) = 0;
    // The participant id of a participant name (compared without regard to case).
    virtual std::optional<int> ParticipantIdByName(std::string_view name) = 0;
};

class CUpdateWriter {
public:
    CUpdateWriter(IPacketSink& sink, CLogger& log);

    // 4-bit mode: the image is 8 bits per pixel with values 0 to 15, sent nibble-packed.
    void SetFourBitMode(bool on) { m_bFourBit = on; }
    bool FourBitMode() const { return m_bFourBit; }

    bool SendResizeMessage(int width, int height);
    bool SendBitmapFileHeader(bool append, const BITMAPFILEHEADER& header);
    bool SendBitmapInfoHeader(bool append, const void* header, DWORD headerLength,
                              const void* colorTable, DWORD colorTableLength);
    bool SendBeginUpdate(bool append);
    bool SendEndUpdate(bool append);
    bool SendBitmapImageData(bool append, const BYTE* bits, DWORD length);
    // Pixels are height rows of width x bytes per pixel, top row first; length is their total.
    bool SendBitmapRect(bool append, int x, int y, int width, int height, const BYTE* pixels,
                        DWORD length);
    bool SendColorTable(bool append, int first, int last, const RGBQUAD* colorTable);
    bool SendCursorPosition(int x, int y);
    bool SendCursorData(const BYTE* bits, int x, int y, int hotX, int hotY, int width, int height,
                        int hidden, DWORD transparentColor, const void* fileHeader,
                        DWORD fileHeaderLength, const void* info, DWORD infoLength,
                        DWORD bitsLength);
    // To the participant of that name (every participant when empty); fails, sending nothing,
    // when nobody has the name.
    bool SendRemoteControl(int state, std::string_view name);
    // To one participant (0: every participant), whatever the name says.
    bool SendRemoteControlTo(int state, std::string_view name, int target);

    // Starts a message in the update buffer and returns where its body goes; the encoder's
    // region way writes rows straight into it.
    BYTE* AppendMessage(std::uint32_t command, std::size_t bodyLength);

    stream::CGrowBuffer& UpdateBuffer() { return m_updateBuffer; }
    std::size_t UpdateLength() const { return m_updateBuffer.Length(); }
    void ResetUpdateBuffer() { m_updateBuffer.Reset(); }

private:
    // Appends to the update buffer, or sends a packet holding the message alone.
    bool Emit(bool append, std::uint32_t command, const void* body, std::size_t bodyLength);
    bool SendAlone(const stream::CGrowBuffer& packet, int target, bool verified);

    IPacketSink& m_sink;
    CLogger& m_log;
    stream::CGrowBuffer m_updateBuffer;
    bool m_bFourBit = false;
};

}  // namespace plexon::capture
