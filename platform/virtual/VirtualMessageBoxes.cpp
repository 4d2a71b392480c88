/*
 * Records each box under a mutex so another thread can read a consistent copy; Show always reports
 * success.
 */
#include "platform/virtual/VirtualMessageBoxes.h"

namespace platform {

bool CVirtualMessageBoxes::Show(const std::string& title, const std::string& text) {
    std::lock_guard lock(m_mutex);
    m_shown.push_back({title, text});
    return true;
}

std::vector<CVirtualMessageBoxes::Box> CVirtualMessageBoxes::Shown() const {
    std::lock_guard lock(m_mutex);
    return m_shown;
}

}  // namespace platform
