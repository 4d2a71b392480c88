/*
 * Builds two lookup tables once, on first use: an array indexed by virtual key that gives one
 * keysym, and a hash map that gives a virtual key for each known keysym, where several keysyms may
 * lead to one key. Letters, digits and F-keys are generated, and the other keys come from kPairs.
 * Aliases and shifted US punctuation then only add keysyms that are not mapped yet. KeycodeToScan
 * works apart from the tables, by offset plus a small list of extended keys.
 */
#include "platform/x11/KeyMap.h"

#include <X11/keysym.h>

#include <array>
#include <unordered_map>

namespace platform::x11 {
namespace {

struct Pair {
    UINT vk;
    KeySym keysym;
};

// One keysym per virtual key: the one a key press of that key gives without modifiers.
constexpr Pair kPairs[] = {
    {0x03, XK_Break},        {0x08, XK_BackSpace},   {0x09, XK_Tab},
    {0x0C, XK_Clear},        {0x0D, XK_Return},      {0x10, XK_Shift_L},
    {0x11, XK_Control_L},    {0x12, XK_Alt_L},       {0x13, XK_Pause},
    {0x14, XK_Caps_Lock},    {0x1B, XK_Escape},      {0x20, XK_space},
    {0x21, XK_Prior},        {0x22, XK_Next},        {0x23, XK_End},
    {0x24, XK_Home},         {0x25, XK_Left},        {0x26, XK_Up},
    {0x27, XK_Right},        {0x28, XK_Down},        {0x29, XK_Select},
    {0x2A, XK_Print},        {0x2B, XK_Execute},     {0x2C, XK_Print},
    {0x2D, XK_Insert},       {0x2E, XK_Delete},      {0x2F, XK_Help},
    {0x5B, XK_Super_L},      {0x5C, XK_Super_R},     {0x5D, XK_Menu},
    {0x60, XK_KP_0},         {0x61, XK_KP_1},        {0x62, XK_KP_2},
    {0x63, XK_KP_3},         {0x64, XK_KP_4},        {0x65, XK_KP_5},
    {0x66, XK_KP_6},         {0x67, XK_KP_7},        {0x68, XK_KP_8},
    {0x69, XK_KP_9},         {0x6A, XK_KP_Multiply}, {0x6B, XK_KP_Add},
    {0x6C, XK_KP_Separator}, {0x6D, XK_KP_Subtract}, {0x6E, XK_KP_Decimal},
    {0x6F, XK_KP_Divide},    {0x90, XK_Num_Lock},    {0x91, XK_Scroll_Lock},
    {0xA0, XK_Shift_L},      {0xA1, XK_Shift_R},     {0xA2, XK_Control_L},
    {0xA3, XK_Control_R},    {0xA4, XK_Alt_L},       {0xA5, XK_Alt_R},
    {0xBA, XK_semicolon},    {0xBB, XK_equal},       {0xBC, XK_comma},
    {0xBD, XK_minus},        {0xBE, XK_period},      {0xBF, XK_slash},
    {0xC0, XK_grave},        {0xDB, XK_bracketleft}, {0xDC, XK_backslash},
    {0xDD, XK_bracketright}, {0xDE, XK_apostrophe},  {0xE2, XK_less},
};

// Keysyms that reach a virtual key without being its first keysym.
constexpr Pair kAliases[] = {
    {0x09, XK_ISO_Left_Tab}, {0x0D, XK_KP_Enter},  {0x10, XK_Shift_L},
    {0x11, XK_Control_L},    {0x12, XK_Alt_L},     {0x12, XK_Meta_L},
    {0x12, XK_Alt_R},        {0x12, XK_Meta_R},    {0x12, XK_ISO_Level3_Shift},
    {0x10, XK_Shift_R},      {0x11, XK_Control_R}, {0x24, XK_KP_Home},
    {0x25, XK_KP_Left},      {0x26, XK_KP_Up},     {0x27, XK_KP_Right},
    {0x28, XK_KP_Down},      {0x21, XK_KP_Prior},  {0x22, XK_KP_Next},
    {0x23, XK_KP_End},       {0x2D, XK_KP_Insert}, {0x2E, XK_KP_Delete},
    {0x0C, XK_KP_Begin},     {0x20, XK_KP_Space},  {0x09, XK_KP_Tab},
    {0x13, XK_Break},        {0x2C, XK_Sys_Req},
};

// A zero in toKeysym means that virtual key has no keysym.
struct Tables {
    std::array<KeySym, 256> toKeysym{};
    std::unordered_map<KeySym, UINT> toVk;

    Tables() {
        for (UINT c = 'A'; c <= 'Z'; ++c) {
            // A letter key gives its lowercase keysym, and both cases map back: 'A' (0x41) gives
            // XK_a, while XK_a and XK_A both give 0x41.
            toKeysym[c] = XK_a + (c - 'A');
            toVk[XK_a + (c - 'A')] = c;
            toVk[XK_A + (c - 'A')] = c;
        }
        for (UINT c = '0'; c <= '9'; ++c) {
            toKeysym[c] = XK_0 + (c - '0');
            toVk[XK_0 + (c - '0')] = c;
        }
        for (UINT f = 0; f < 24; ++f) {  // VK_F1 (0x70) to VK_F24 (0x87)
            toKeysym[0x70 + f] = XK_F1 + f;
            toVk[XK_F1 + f] = 0x70 + f;
        }
        // A later pair overwrites toKeysym, but emplace keeps the first virtual key seen for a
        // keysym. So XK_Shift_L stays on 0x10 even though 0xA0 also lists it.
        for (const Pair& p : kPairs) {
            toKeysym[p.vk] = p.keysym;
            toVk.emplace(p.keysym, p.vk);
        }
        // The generic modifier keys answer for the left ones.
        toVk[XK_Shift_L] = 0x10;
        toVk[XK_Control_L] = 0x11;
        toVk[XK_Alt_L] = 0x12;
        // kPairs lists XK_Print under both 0x2A and 0x2C, and emplace kept 0x2A, so this
        // assignment moves it to 0x2C.
        toVk[XK_Print] = 0x2C;
        // emplace leaves any keysym already mapped, so an alias only adds keysyms new to the
        // table; XK_KP_Enter, for example, goes to 0x0D.
        for (const Pair& p : kAliases)
            toVk.emplace(p.keysym, p.vk);
        // Shifted punctuation of a US layout comes from the same keys.
        const std::pair<KeySym, UINT> shifted[] = {
            {XK_colon, 0xBA},      {XK_plus, 0xBB},       {XK_less, 0xBC},
            {XK_underscore, 0xBD}, {XK_greater, 0xBE},    {XK_question, 0xBF},
            {XK_asciitilde, 0xC0}, {XK_braceleft, 0xDB},  {XK_bar, 0xDC},
            {XK_braceright, 0xDD}, {XK_quotedbl, 0xDE},   {XK_exclam, '1'},
            {XK_at, '2'},          {XK_numbersign, '3'},  {XK_dollar, '4'},
            {XK_percent, '5'},     {XK_asciicircum, '6'}, {XK_ampersand, '7'},
            {XK_asterisk, '8'},    {XK_parenleft, '9'},   {XK_parenright, '0'},
        };
        // Also emplace: XK_less already maps to 0xE2 from kPairs and keeps that value.
        for (const auto& [ks, vk] : shifted)
            toVk.emplace(ks, vk);
    }
};

const Tables& GetTables() {
    // A function-local static is built once, and C++ makes that first build thread-safe.
    static const Tables tables;
    return tables;
}

}  // namespace

KeySym VkToKeysym(UINT vk) {
    // Guards the 256-entry array.
    if (vk > 0xFF)
        return NoSymbol;
    const KeySym ks = GetTables().toKeysym[vk];
    // Entries that were never set are zero and come back as NoSymbol.
    return ks ? ks : NoSymbol;
}

UINT KeysymToVk(KeySym keysym) {
    const auto& map = GetTables().toVk;
    auto it = map.find(keysym);
    return it == map.end() ? 0 : it->second;
}

UINT KeycodeToScan(unsigned int keycode, bool& extended) {
    extended = false;
    // X keycodes start at 8, and the evdev number is keycode - 8.
    if (keycode < 8)
        return 0;
    const unsigned int code = keycode - 8;
    // For example, keycode 38 gives evdev 30, returned as scan code 30 with no prefix.
    if (code < 89)
        return code;
    // evdev numbers of the keys a PC keyboard sends with the 0xE0 prefix.
    struct Ext {
        unsigned int evdev;
        UINT scan;
    };
    static constexpr Ext kExtended[] = {
        {96, 0x1C},  {97, 0x1D},  {98, 0x35},  {99, 0x37},  {100, 0x38}, {102, 0x47}, {103, 0x48},
        {104, 0x49}, {105, 0x4B}, {106, 0x4D}, {107, 0x4F}, {108, 0x50}, {109, 0x51}, {110, 0x52},
        {111, 0x53}, {119, 0x45}, {125, 0x5B}, {126, 0x5C}, {127, 0x5D},
    };
    // For example, keycode 112 gives evdev 104, which returns scan 0x49 with extended set.
    for (const Ext& e : kExtended) {
        if (e.evdev == code) {
            extended = e.evdev != 119;  // Pause has its own prefix; report it plain
            return e.scan;
        }
    }
    // Codes 89 to 95, and any code missing from the list, give 0 with extended false.
    return 0;
}

}  // namespace platform::x11
