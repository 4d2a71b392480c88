// Message boxes in memory, for unit tests: each box shown is recorded, nothing is drawn.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/MessageBox.h"

namespace platform {

class CVirtualMessageBoxes : public IMessageBoxes {
public:
    struct Box {
        std::string title;
        std::string text;
    };
    bool Show(const std::string& title, const std::string& text) override;
    // Every box shown so far, in order.
    std::vector<Box> Shown() const;

private:
    mutable std::mutex m_mutex;
    std::vector<Box> m_shown;
};

}  // namespace platform
