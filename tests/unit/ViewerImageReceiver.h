// The encoder tests' receiver: applies packets with the viewer's own decoder (CViewerGraphics)
// and shows its back buffer as a DIB, so that the round trips test what a viewer really does.
#pragma once

#include <memory>
#include <vector>

#include "platform/Dib.h"
#include "platform/WinTypes.h"

namespace plexon::viewer {
class CViewerGraphics;
}

namespace plexon::test {

class ImageReceiver {
public:
    ImageReceiver();
    ~ImageReceiver();
    // Applies one packet; false when the viewer dropped any of it, refused a message or asked
    // for a full update.
    bool Apply(const std::vector<BYTE>& packet);
    // The viewer's back buffer as it is after the last packet (null before any image).
    const platform::CDib* Image() const { return m_image.get(); }

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
    std::unique_ptr<platform::CDib> m_image;
};

}  // namespace plexon::test
