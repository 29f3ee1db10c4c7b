// Files compiled into the program (cmake/gui.cmake embeds them).
#pragma once

#include <cstddef>
#include <span>

extern const unsigned char ICON_PNG[];
extern const std::size_t ICON_PNG_size;
extern const unsigned char DEJAVU_SANS_TTF[];
extern const std::size_t DEJAVU_SANS_TTF_size;
extern const unsigned char DEJAVU_SANS_BOLD_TTF[];
extern const std::size_t DEJAVU_SANS_BOLD_TTF_size;
extern const unsigned char PHOSPHOR_TTF[];
extern const std::size_t PHOSPHOR_TTF_size;

namespace cantovia {

// The window icon: a 48 x 48 RGBA PNG (assets/icon.png, drawn by scripts/make-icon).
inline std::span<const unsigned char> icon_png() { return {ICON_PNG, ICON_PNG_size}; }
inline std::span<const unsigned char> dejavu_sans_ttf() { return {DEJAVU_SANS_TTF, DEJAVU_SANS_TTF_size}; }
inline std::span<const unsigned char> dejavu_sans_bold_ttf() {
    return {DEJAVU_SANS_BOLD_TTF, DEJAVU_SANS_BOLD_TTF_size};
}
inline std::span<const unsigned char> phosphor_ttf() { return {PHOSPHOR_TTF, PHOSPHOR_TTF_size}; }

}  // namespace cantovia
