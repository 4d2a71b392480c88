// Octree colour quantization after Gervautz and Purgathofer: colours are added one at a time to
// a tree that branches on one bit of red, green and blue per level; whenever it has more leaves
// than the target, the most recently created node of the deepest level that still has children
// folds them into itself. The leaves' average colours are the palette.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/WinTypes.h"

namespace plexon::capture {

class COctreeQuantizer {
public:
    static constexpr int kDefaultLeafDepth = 6;

    // A leaf as tests see it: its depth and the colour bits its path fixed (the top `depth`
    // bits of each component, aligned to 8 bits), with its count and sums.
    struct Leaf {
        int depth;
        BYTE red, green, blue;  // prefix bits
        std::uint64_t count;
        std::uint64_t redSum, greenSum, blueSum;
    };

    COctreeQuantizer(int targetCount, int leafDepth = kDefaultLeafDepth);

    void Clear();
    void AddColor(BYTE red, BYTE green, BYTE blue);
    int LeafCount() const { return m_nLeaves; }
    int TargetCount() const { return m_nTarget; }
    // One colour per leaf, each component sum / count, in tree order (child 0 first).
    std::vector<RGBQUAD> Palette() const;
    std::vector<Leaf> Leaves() const;

private:
    struct Node {
        std::uint64_t count = 0;
        std::uint64_t redSum = 0, greenSum = 0, blueSum = 0;
        std::int32_t children[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
        std::int32_t nextReducible = -1;
        bool leaf = false;
    };

    std::int32_t NewNode(int depth);
    void FreeNode(std::int32_t index);
    void ReduceOnce();
    template <typename Visit>
    void Walk(std::int32_t index, int depth, BYTE r, BYTE g, BYTE b, Visit&& visit) const;

    int m_nTarget;
    int m_nLeafDepth;
    std::vector<Node> m_nodes;  // m_nodes[0] is the root
    std::vector<std::int32_t> m_free;
    std::vector<std::int32_t> m_reducible;  // head of each depth's list, -1 when empty
    int m_nLeaves = 0;
};

}  // namespace plexon::capture
