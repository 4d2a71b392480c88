#include "tests/unit/StreamTestKit.h"

#include <strings.h>
#include <cstring>

#include "engine/stream/StreamFormat.h"

namespace plexon::test {

using namespace plexon::stream;

std::optional<int> RecordingSink::ParticipantIdByName(std::string_view name) {
    for (const auto& [participant, id] : participants)
        if (participant.size() == name.size() &&
            ::strncasecmp(participant.data(), name.data(), name.size()) == 0)
            return id;
    return std::nullopt;
}

std::vector<MessageSummary> Summarize(const std::vector<BYTE>& packet) {
    std::vector<MessageSummary> out;
    for (std::size_t at = 0; at + 8 <= packet.size();) {
        const std::uint32_t length = GetU32(packet.data() + at + 4);
        out.push_back({GetU32(packet.data() + at), length});
        at += 8 + length;
    }
    return out;
}

std::vector<BYTE> BodyOf(const std::vector<BYTE>& packet, std::size_t index) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < index; ++i)
        at += 8 + GetU32(packet.data() + at + 4);
    const std::uint32_t length = GetU32(packet.data() + at + 4);
    return std::vector<BYTE>(packet.begin() + static_cast<long>(at + 8),
                             packet.begin() + static_cast<long>(at + 8 + length));
}

bool ImageReceiver::Apply(const std::vector<BYTE>& packet) {
    std::size_t at = 0;
    while (at < packet.size()) {
        if (packet.size() - at < 8)
            return false;
        const std::uint32_t command = GetU32(packet.data() + at);
        const std::uint32_t length = GetU32(packet.data() + at + 4);
        if (length > packet.size() - at - 8)
            return false;
        const BYTE* body = packet.data() + at + 8;
        switch (command) {
            case kBeginUpdate:
            case kEndUpdate:
            case kBitmapFileHeader:
                break;
            case kBitmapInfoHeader: {
                if (length < sizeof(BITMAPINFOHEADER))
                    return false;
                BITMAPINFOHEADER h;
                std::memcpy(&h, body, sizeof h);
                m_bPacked = h.biBitCount == 4;
                auto info = platform::CreateBitmapInfoStruct(m_bPacked ? 8 : h.biBitCount,
                                                             h.biWidth, h.biHeight);
                if (!info)
                    return false;
                const std::size_t table = length - sizeof h;
                if (table > info->ColorTableBytes())
                    return false;
                std::memcpy(info->Colors(), body + sizeof h, table);
                m_image = std::make_unique<platform::CDib>(std::move(info));
                break;
            }
            case kBitmapImageData: {
                if (!m_image)
                    return false;
                const std::size_t size = m_image->BitsSize();
                if (m_bPacked) {
                    if (length != NibblePackedSize(size))
                        return false;
                    NibbleUnpack(body, size, m_image->Bits());
                } else {
                    if (length != size)
                        return false;
                    std::memcpy(m_image->Bits(), body, size);
                }
                break;
            }
            case kBitmapRect: {
                auto rect = ParseBitmapRect(body, length);
                if (!m_image || !rect)
                    return false;
                const auto& info = m_image->Info();
                const std::size_t bpp = static_cast<std::size_t>(info.BytesPerPixel());
                const std::size_t rowBytes =
                    m_bPacked ? NibblePackedSize(rect->width) : rect->width * bpp;
                if (rect->x < 0 || rect->y < 0 || rect->width <= 0 || rect->height <= 0 ||
                    rect->x + rect->width > info.Width() ||
                    rect->y + rect->height > info.Height() ||
                    rect->pixelBytes != rowBytes * rect->height)
                    return false;
                for (int i = 0; i < rect->height; ++i) {
                    BYTE* row = m_image->ScreenRow(rect->y + i) + rect->x * bpp;
                    const BYTE* src = rect->pixels + i * rowBytes;
                    if (m_bPacked)
                        NibbleUnpack(src, rect->width, row);
                    else
                        std::memcpy(row, src, rowBytes);
                }
                break;
            }
            case kColorTable: {
                auto table = ParseColorTable(body, length);
                if (!m_image || !table || m_image->Info().ColorCount() <= table->last)
                    return false;
                std::memcpy(m_image->Info().Colors() + table->first, table->entries,
                            4 * (table->last - table->first + 1));
                break;
            }
            default:
                return false;
        }
        at += 8 + length;
    }
    return true;
}

bool SamePixels(const platform::CDib& a, const BYTE* bitsB) {
    const auto& info = a.Info();
    const std::size_t rowBytes = static_cast<std::size_t>(info.Width()) * info.BytesPerPixel();
    for (int r = 0; r < info.Height(); ++r)
        if (std::memcmp(a.MemoryRow(r), bitsB + r * info.Stride(), rowBytes) != 0)
            return false;
    return true;
}

}  // namespace plexon::test
