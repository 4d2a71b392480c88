// The participant time-out list of the options dialog: how long a viewer may stay idle before
// being dropped. The stored value is in seconds; the list offers minutes and hours.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/WinTypes.h"

namespace plexon::companion::ozmio {

// What each entry means, in minutes, in list order.
inline constexpr std::array<DWORD, 8> kTimeoutMinutes = {5, 10, 15, 30, 60, 120, 720, 1440};

// The entries' labels: " 5 <minutes>", " 10 <minutes>", " 15 <minutes>", " 30 <minutes>",
// " 1 <hours>", " 2 <hours>", " 12 <hours>", " 24 <hours>", with the locale texts of
// "IDS_MINUTES" and "IDS_HOURS" put in as they are.
std::vector<std::u16string> TimeoutLabels(std::u16string_view minutesText,
                                          std::u16string_view hoursText);

// The seconds stored for an entry; 0 for an index outside the list.
DWORD SecondsForChoice(int choice);

// The entry of a stored value; a value that matches no entry selects the first.
int ChoiceForSeconds(DWORD seconds);

}  // namespace plexon::companion::ozmio
