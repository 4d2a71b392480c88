/*
 * Maps the options dialog's list index to stored seconds and back, both through kTimeoutMinutes.
 * It builds the list's labels from the same table, so labels and values share one order.
 */
#include "companion/ozmio/core/TimeoutChoices.h"

namespace plexon::companion::ozmio {

namespace {

std::u16string Label(DWORD amount, std::u16string_view unit) {
    std::u16string label = u" ";
    for (const char c : std::to_string(amount))
        label += static_cast<char16_t>(c);
    label += u' ';
    label += unit;
    return label;
}

}  // namespace

std::vector<std::u16string> TimeoutLabels(std::u16string_view minutesText,
                                          std::u16string_view hoursText) {
    std::vector<std::u16string> labels;
    labels.reserve(kTimeoutMinutes.size());
    for (const DWORD minutes : kTimeoutMinutes) {
        // Entries of 60 minutes or more are shown in whole hours: 720 gives " 12 " followed by the
        // hours text.
        if (minutes < 60)
            labels.push_back(Label(minutes, minutesText));
        else
            labels.push_back(Label(minutes / 60, hoursText));
    }
    return labels;
}

DWORD SecondsForChoice(int choice) {
    if (choice < 0 || static_cast<std::size_t>(choice) >= kTimeoutMinutes.size())
        return 0;
    return kTimeoutMinutes[static_cast<std::size_t>(choice)] * 60;
}

int ChoiceForSeconds(DWORD seconds) {
    for (std::size_t i = 0; i < kTimeoutMinutes.size(); ++i) {
        // Example: 7200 seconds matches 120 minutes at index 5. 301 matches nothing and selects
        // index 0, the 5-minute entry.
        if (kTimeoutMinutes[i] * 60 == seconds)
            return static_cast<int>(i);
    }
    return 0;
}

}  // namespace plexon::companion::ozmio
