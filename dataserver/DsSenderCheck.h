// What a participant may have relayed: its commands and blocks reach the others as they stand,
// and they parse what arrives as the data server's notices ("ac=on*…", "ac=allunsub", a batch
// joined by "#") and read the sender from the "qid=" inside. So a text that would read as the
// server's own, or that names another participant as its sender, is refused here.
#pragma once

#include <optional>
#include <string_view>

namespace plexon::ds {

// The refusal message for a command text (sent with "ac=sd", or a poll's acknowledgement),
// or nothing when it may go on: no "#", no "ac=" beginning but the participants' own "ac=vv"
// and "ac=p2p", and every "qid=" followed by the poster's qid in decimal.
std::optional<std::string_view> RefusedCommand(std::string_view text, int poster);

// The same for a posted block: chunked or posted data must name the poster in its header;
// other bytes are read as commands and checked as one.
std::optional<std::string_view> RefusedBlock(std::string_view block, int poster);

}  // namespace plexon::ds
