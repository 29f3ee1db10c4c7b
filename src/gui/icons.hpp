// Glyphs of the icon font (Phosphor, regular) that the window uses, by role, as UTF-8 text
// to put into labels: `std::string(ICON_PLAY) + "  Play"`. Only these code points are
// baked into the font atlas (`ICON_CODE_POINTS`); a glyph missing from the list shows as "?".
#pragma once

#include <array>

namespace cantovia {

inline constexpr char ICON_RESTART[] = "\uE038";            // a change that restarts the engine
inline constexpr char ICON_CC_EDITOR[] = "\uE228";          // MIDI CC Editor button and window title
inline constexpr char ICON_STASH[] = "\uE248";              // Stash
inline constexpr char ICON_INACTIVE_LANE[] = "\uE32C";      // an inactive lane
inline constexpr char ICON_KEY_SCALE[] = "\uE342";          // header of "Key & Scale"
inline constexpr char ICON_PLAY[] = "\uE3D0";               // Play, and "Playing" in the status bar
inline constexpr char ICON_PLAYBACK_CONTROL[] = "\uE3D2";   // header of "Playback Control"
inline constexpr char ICON_ADD[] = "\uE3D4";                // Add CC Range
inline constexpr char ICON_STOP[] = "\uE46C";               // Stop
inline constexpr char ICON_ERROR[] = "\uE4E0";              // Error window title
inline constexpr char ICON_REMOVE[] = "\uE4F6";             // remove a CC range
inline constexpr char ICON_STOP_EVOLVING[] = "\uE57E";      // Stop Evolving
inline constexpr char ICON_QUEUE[] = "\uE6AC";              // Queue
inline constexpr char ICON_NOTE_RANGES[] = "\uE6B8";        // header of "Note Ranges"
inline constexpr char ICON_START_EVOLVING[] = "\uE730";     // Start Evolving, and "Evolving" in the status bar
inline constexpr char ICON_EVOLUTION_CONTROL[] = "\uE924";  // header of "Evolution Control"
inline constexpr char ICON_REFRESH[] = "\uE946";            // Refresh Ports
inline constexpr char ICON_MIDI_CONFIGURATION[] = "\uE9C8"; // header of "MIDI Configuration"
inline constexpr char ICON_NO_PORT[] = "\uEB56";            // status bar: no output port selected
inline constexpr char ICON_PORT_SELECTED[] = "\uEB5A";      // status bar: an output port is selected

// Ascending, one per glyph above.
inline constexpr std::array<char32_t, 20> ICON_CODE_POINTS = {
    0xE038, 0xE228, 0xE248, 0xE32C, 0xE342, 0xE3D0, 0xE3D2, 0xE3D4, 0xE46C, 0xE4E0,
    0xE4F6, 0xE57E, 0xE6AC, 0xE6B8, 0xE730, 0xE924, 0xE946, 0xE9C8, 0xEB56, 0xEB5A,
};

}  // namespace cantovia
