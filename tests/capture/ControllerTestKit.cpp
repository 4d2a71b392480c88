/*
 * Decodes the stream a viewer receives and records what the controller reports, for the capture
 * controller tests. StreamDecoder::Apply walks each packet with the stream's own WalkPacket and
 * parsers. It keeps a 32-bit back buffer that Resize and BitmapInfoHeader shape and that
 * BitmapImageData and BitmapRect fill. ViewerParticipant::Update feeds it only the packets it has
 * not applied yet. RecordingEvents guards every counter and list with one mutex, so the values can
 * be read from another thread.
 */
#include "tests/capture/ControllerTestKit.h"

#include <cstring>

#include "engine/capture/ControllerSettings.h"
#include "engine/stream/PacketWalker.h"
#include "engine/stream/StreamFormat.h"

namespace plexon::test {

using namespace plexon::stream;

// Returns false so a caller can write return Fail(...). Only the latest reason is kept.
bool StreamDecoder::Fail(std::string why) {
    m_error = std::move(why);
    return false;
}

// ScreenRow counts rows from the top. The top byte is cleared, so a real pixel never equals
// kNoPixel.
std::uint32_t StreamDecoder::Pixel(int x, int y) const {
    // A Resize drops the image until the next BitmapInfoHeader comes.
    if (!m_image || x < 0 || y < 0 || x >= m_width || y >= m_height)
        return kNoPixel;
    std::uint32_t value = 0;
    std::memcpy(&value, m_image->ScreenRow(y) + static_cast<std::size_t>(x) * 4, 4);
    return value & 0xFFFFFF;
}

bool StreamDecoder::Apply(const std::vector<BYTE>& packet) {
    CLogger quiet("Decoder", CLogger::DeferInit{});
    bool ok = true;
    // Returning false from the callback stops the walk. ok records whether that stop was a refusal
    // with a reason.
    const WalkResult walked = WalkPacket(
        packet.data(), packet.size(),
        [&](const StreamMessage& m) {
            // A refused message is still listed in commands.
            commands.push_back(m.command);
            switch (m.command) {
                case kResize: {
                    const auto size = ParsePair(m.body, m.length);
                    if (!size || size->x <= 0 || size->y <= 0)
                        return ok = Fail("bad Resize");
                    m_width = size->x;
                    m_height = size->y;
                    // The old buffer no longer matches the size. Until a BitmapInfoHeader comes,
                    // image data and rects are refused and Pixel returns kNoPixel.
                    m_image.reset();
                    ++resizes;
                    return true;
                }
                case kBitmapInfoHeader: {
                    BITMAPINFOHEADER h;
                    if (m.length < sizeof h)
                        return ok = Fail("short BitmapInfoHeader");
                    std::memcpy(&h, m.body, sizeof h);
                    // A viewer that joined after the Resize takes the size from the header.
                    if (h.biWidth <= 0 || h.biHeight <= 0 || h.biBitCount != 32)
                        return ok = Fail("unexpected BitmapInfoHeader");
                    // The header's size replaces any size a Resize gave.
                    m_width = h.biWidth;
                    m_height = h.biHeight;
                    m_image = std::make_unique<platform::CDib>(
                        platform::CreateBitmapInfoStruct(32, h.biWidth, h.biHeight));
                    return true;
                }
                case kBitmapImageData:
                    // The length must equal the buffer's byte count exactly, so a short or long
                    // full update is refused.
                    if (!m_image || m.length != m_image->BitsSize())
                        return ok = Fail("BitmapImageData of the wrong size");
                    std::memcpy(m_image->Bits(), m.body, m.length);
                    ++fullUpdates;
                    return true;
                case kBitmapRect: {
                    const auto r = ParseBitmapRect(m.body, m.length);
                    // For a 100x50 image, a rect at x 90 may be 10 wide but not 11. A 10x2 rect
                    // must carry 80 pixel bytes.
                    if (!m_image || !r || r->x < 0 || r->y < 0 || r->width <= 0 || r->height <= 0 ||
                        r->x + r->width > m_width || r->y + r->height > m_height ||
                        r->pixelBytes != static_cast<std::size_t>(r->width) * 4 * r->height)
                        return ok = Fail("BitmapRect outside the image");
                    // Copied row by row: the rect's rows are packed, while image rows are reached
                    // through ScreenRow.
                    for (int i = 0; i < r->height; ++i)
                        std::memcpy(m_image->ScreenRow(r->y + i) + r->x * 4,
                                    r->pixels + static_cast<std::size_t>(i) * r->width * 4,
                                    static_cast<std::size_t>(r->width) * 4);
                    return true;
                }
                // Accepted without touching the buffer.
                case kBeginUpdate:
                case kEndUpdate:
                case kBitmapFileHeader:
                case kCursorData:
                case kCursorPosition:
                    return true;
                default:
                    return ok = Fail("unexpected command " + std::to_string(m.command));
            }
        },
        quiet);
    // An incomplete walk with ok still true means the walker stopped by itself, so the reason is
    // set here; a refusal keeps its own reason.
    if (walked != WalkResult::kComplete && ok)
        return Fail("packet did not walk");
    return ok;
}

// m_applied is not advanced past a packet that fails, so the next call tries that packet again
// first.
bool ViewerParticipant::Update() {
    const auto data = Data();
    for (; m_applied < data.size(); ++m_applied)
        if (!decoder.Apply(data[m_applied]))
            return false;
    return true;
}

void RecordingEvents::OnStarted() {
    std::lock_guard lock(m_mutex);
    ++m_started;
}
void RecordingEvents::OnStopped(long status) {
    std::lock_guard lock(m_mutex);
    m_stopped.push_back(status);
}
void RecordingEvents::OnParticipantJoin(int, const std::string&) {
    std::lock_guard lock(m_mutex);
    ++m_joins;
}
void RecordingEvents::OnLastParticipantLeft() {
    std::lock_guard lock(m_mutex);
    ++m_lastLeft;
}
// The mark strings are the ones Marks documents, in the order the events arrive.
void RecordingEvents::OnTagSharedWindows(bool periodic) {
    Mark(periodic ? "retag" : "tag");
}
void RecordingEvents::OnUntagWindows() {
    Mark("untag");
}
void RecordingEvents::OnRepaintIcon(HWND window) {
    Mark("repaint " + std::to_string(window));
}
void RecordingEvents::OnIconClick(HWND window, short x, short y) {
    Mark("click " + std::to_string(window) + " " + std::to_string(x) + "," + std::to_string(y));
}
void RecordingEvents::Mark(std::string text) {
    std::lock_guard lock(m_mutex);
    m_marks.push_back(std::move(text));
}
std::vector<std::string> RecordingEvents::Marks() {
    std::lock_guard lock(m_mutex);
    return m_marks;
}
void RecordingEvents::ClearMarks() {
    std::lock_guard lock(m_mutex);
    m_marks.clear();
}
int RecordingEvents::Started() {
    std::lock_guard lock(m_mutex);
    return m_started;
}
std::vector<long> RecordingEvents::Stopped() {
    std::lock_guard lock(m_mutex);
    return m_stopped;
}
int RecordingEvents::Joins() {
    std::lock_guard lock(m_mutex);
    return m_joins;
}

// For server URL U, session 7 and key k this gives U?sid=7&key=k; the key is appended as given.
std::string StartArgs(const TestServer& server, int sessionId, const std::string& key) {
    return server.Url() + "?sid=" + std::to_string(sessionId) + "&key=" + key;
}

bool WriteSliderSetting(int position) {
    CLogger quiet("Settings", CLogger::DeferInit{});
    return capture::WriteBandwidthSlider(position, quiet);
}

// The members are built before this body runs, so the variable already names the temporary
// directory when the slider is written. The result of the write is not checked.
FullColourSettings::FullColourSettings() {
    WriteSliderSetting(2);
}

}  // namespace plexon::test
