#include "dataserver/DsSenderCheck.h"

#include <charconv>
#include <string>

#include "common/protocol/DsProtocol.h"

namespace plexon::ds {
namespace {

constexpr std::string_view kReservedText = "Reserved Text";
constexpr std::string_view kForgedSender = "Forged Sender";
// Receivers unwrap a command written as _data='…' before reading its keyword.
constexpr std::string_view kWrapped = "_data='";
// The chunk header ends at its zero byte, well within this.
constexpr std::size_t kMaxChunkHeader = 256;
constexpr std::size_t kPostedHeader = 57;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Every "qid=" of a data header followed by this number in hexadecimal, as headers write it.
bool EveryHexQidIs(std::string_view header, int poster) {
    for (std::size_t at = header.find("qid="); at != std::string_view::npos;
         at = header.find("qid=", at + 4)) {
        long value = 0;
        const auto [end, error] =
            std::from_chars(header.data() + at + 4, header.data() + header.size(), value, 16);
        if (error != std::errc() || value != poster)
            return false;
    }
    return true;
}

}  // namespace

std::optional<std::string_view> RefusedCommand(std::string_view text, int poster) {
    if (text.find('#') != std::string_view::npos)
        return kReservedText;
    std::string_view command = text;
    if (command.starts_with(kWrapped))
        command.remove_prefix(kWrapped.size());
    if (command.starts_with("ac=") && !command.starts_with("ac=vv") &&
        !command.starts_with("ac=p2p"))
        return kReservedText;
    // The poster's qid is always positive in decimal, never with a sign or leading zeros.
    const std::string own = std::to_string(poster);
    for (std::size_t at = text.find("qid="); at != std::string_view::npos;
         at = text.find("qid=", at + 4)) {
        const std::string_view rest = text.substr(at + 4);
        if (!rest.starts_with(own) || (rest.size() > own.size() && IsDigit(rest[own.size()])))
            return kForgedSender;
    }
    return std::nullopt;
}

std::optional<std::string_view> RefusedBlock(std::string_view block, int poster) {
    if (block.starts_with(protocol::kChunkedData)) {
        std::string_view header = block.substr(0, kMaxChunkHeader);
        header = header.substr(0, header.find('\0'));
        const std::size_t qid = header.find("*qid=");
        if (qid == std::string_view::npos || !EveryHexQidIs(header, poster))
            return kForgedSender;
        return std::nullopt;
    }
    if (block.starts_with(protocol::kPostedData)) {
        if (block.size() < kPostedHeader || !EveryHexQidIs(block.substr(0, kPostedHeader), poster))
            return kForgedSender;
        return std::nullopt;
    }
    // Anything else is read by the receivers as commands.
    return RefusedCommand(block, poster);
}

}  // namespace plexon::ds
