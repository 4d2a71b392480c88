// Reading the PNG files the programs under test write (plexon-view --snapshot).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plexon::test {

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, top row first
    std::uint32_t At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// An 8-bit RGB PNG file; nullopt for a file that cannot be read or is of another kind.
std::optional<Picture> ReadPng(const std::string& path);

}  // namespace plexon::test
