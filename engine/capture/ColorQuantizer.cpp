/*
 * Builds a colour octree with a fixed leaf depth. Each added colour descends one level per bit of
 * its red, green and blue bytes, and pixel counts and colour sums accumulate at the leaf. Whenever
 * the leaf count exceeds the target, the deepest reducible node is folded into a single leaf.
 * Palette averages each leaf into one colour, and Leaves reports every leaf with its bit prefix.
 * Nodes live in one vector, linked by index, with freed slots kept for reuse.
 */
#include "engine/capture/ColorQuantizer.h"

#include <algorithm>

namespace plexon::capture {

COctreeQuantizer::COctreeQuantizer(int targetCount, int leafDepth)
    : m_nTarget(targetCount), m_nLeafDepth(std::clamp(leafDepth, 1, 8)) {
    Clear();
}

void COctreeQuantizer::Clear() {
    m_nodes.clear();
    m_free.clear();
    // Every depth above the leaf depth has one linked list of nodes that can be folded; -1 marks
    // an empty list.
    m_reducible.assign(static_cast<std::size_t>(m_nLeafDepth), -1);
    m_nLeaves = 0;
    NewNode(0);
}

std::int32_t COctreeQuantizer::NewNode(int depth) {
    std::int32_t index;
    // A freed slot is reset and reused before the vector grows.
    if (!m_free.empty()) {
        index = m_free.back();
        m_free.pop_back();
        m_nodes[static_cast<std::size_t>(index)] = Node{};
    } else {
        index = static_cast<std::int32_t>(m_nodes.size());
        m_nodes.emplace_back();
    }
    Node& node = m_nodes[static_cast<std::size_t>(index)];
    if (depth == m_nLeafDepth) {
        node.leaf = true;
        ++m_nLeaves;
    } else {
        // A non-leaf node is pushed onto the front of its depth's reducible list.
        node.nextReducible = m_reducible[static_cast<std::size_t>(depth)];
        m_reducible[static_cast<std::size_t>(depth)] = index;
    }
    return index;
}

// A freed slot stays in the vector; only its index is remembered for reuse.
void COctreeQuantizer::FreeNode(std::int32_t index) {
    m_free.push_back(index);
}

void COctreeQuantizer::AddColor(BYTE red, BYTE green, BYTE blue) {
    std::int32_t index = 0;
    for (int level = 0; !m_nodes[static_cast<std::size_t>(index)].leaf; ++level) {
        const int shift = 7 - level;
        // Bit (7 - level) of each channel picks the child: at level 0, red 0x80, green 0x00 and
        // blue 0xFF give child 4 | 0 | 1 = 5.
        const int child =
            ((red >> shift) & 1) << 2 | ((green >> shift) & 1) << 1 | ((blue >> shift) & 1);
        std::int32_t next = m_nodes[static_cast<std::size_t>(index)].children[child];
        if (next < 0) {
            next = NewNode(level + 1);  // may move m_nodes: index again below
            m_nodes[static_cast<std::size_t>(index)].children[child] = next;
        }
        index = next;
    }
    Node& leaf = m_nodes[static_cast<std::size_t>(index)];
    ++leaf.count;
    leaf.redSum += red;
    leaf.greenSum += green;
    leaf.blueSum += blue;
    // A target of 0 or below never reduces, so the tree then keeps one leaf per distinct prefix.
    while (m_nLeaves > m_nTarget && m_nTarget >= 1)
        ReduceOnce();
}

void COctreeQuantizer::ReduceOnce() {
    // The deepest non-empty list is folded first, which merges the most similar colours.
    int depth = m_nLeafDepth - 1;
    while (depth >= 0 && m_reducible[static_cast<std::size_t>(depth)] < 0)
        --depth;
    if (depth < 0)
        return;
    const std::int32_t index = m_reducible[static_cast<std::size_t>(depth)];
    Node& node = m_nodes[static_cast<std::size_t>(index)];
    m_reducible[static_cast<std::size_t>(depth)] = node.nextReducible;
    node.nextReducible = -1;
    // The deepest list's children are all leaves: deeper nodes were folded already.
    int children = 0;
    for (std::int32_t& c : node.children) {
        if (c < 0)
            continue;
        const Node& child = m_nodes[static_cast<std::size_t>(c)];
        node.count += child.count;
        node.redSum += child.redSum;
        node.greenSum += child.greenSum;
        node.blueSum += child.blueSum;
        FreeNode(c);
        c = -1;
        ++children;
    }
    node.leaf = true;
    // Folding a node with 3 child leaves removes 3 leaves and adds 1, so the count drops by 2.
    m_nLeaves -= children - 1;
}

template <typename Visit>
void COctreeQuantizer::Walk(std::int32_t index, int depth, BYTE r, BYTE g, BYTE b,
                            Visit&& visit) const {
    const Node& node = m_nodes[static_cast<std::size_t>(index)];
    if (node.leaf) {
        visit(node, depth, r, g, b);
        return;
    }
    const int shift = 7 - depth;
    for (int child = 0; child < 8; ++child) {
        if (node.children[child] < 0)
            continue;
        // Each level sets bit (7 - depth) of the prefix, which rebuilds the high bits shared by
        // every colour under the leaf.
        Walk(node.children[child], depth + 1, static_cast<BYTE>(r | ((child >> 2) & 1) << shift),
             static_cast<BYTE>(g | ((child >> 1) & 1) << shift),
             static_cast<BYTE>(b | (child & 1) << shift), visit);
    }
}

std::vector<RGBQUAD> COctreeQuantizer::Palette() const {
    std::vector<RGBQUAD> palette;
    palette.reserve(static_cast<std::size_t>(m_nLeaves));
    Walk(0, 0, 0, 0, 0, [&](const Node& n, int, BYTE, BYTE, BYTE) {
        // Leaves with no pixels add no palette entry, so the palette can be shorter than the leaf
        // count.
        if (n.count == 0)
            return;
        palette.push_back(RGBQUAD{static_cast<BYTE>(n.blueSum / n.count),
                                  static_cast<BYTE>(n.greenSum / n.count),
                                  static_cast<BYTE>(n.redSum / n.count), 0});
    });
    return palette;
}

std::vector<COctreeQuantizer::Leaf> COctreeQuantizer::Leaves() const {
    std::vector<Leaf> leaves;
    // Every leaf is listed, including empty ones, with its depth, prefix colour and unaveraged
    // sums.
    Walk(0, 0, 0, 0, 0, [&](const Node& n, int depth, BYTE r, BYTE g, BYTE b) {
        leaves.push_back(Leaf{depth, r, g, b, n.count, n.redSum, n.greenSum, n.blueSum});
    });
    return leaves;
}

}  // namespace plexon::capture
