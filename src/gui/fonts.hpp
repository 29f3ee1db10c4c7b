// The font atlas of the window: DejaVu Sans at each size the window uses, each with the icon
// glyphs (icons.hpp) merged in, so that icons work in every label, button, menu item and
// window title.
//
//     install_fonts(*ImGui::GetIO().Fonts);   // before the first frame
//     ImGui::PushFont(heading_font()); ImGui::TextUnformatted("Cantovia"); ImGui::PopFont();
#pragma once

struct ImFont;
struct ImFontAtlas;

namespace cantovia {

// Sizes in points (pixel height of a line at scale 1).
inline constexpr float BODY_FONT_SIZE = 13.0f;     // labels, buttons, menus, text boxes: the default font
inline constexpr float STRONG_FONT_SIZE = 14.0f;   // DejaVu Sans Bold: section titles
inline constexpr float ICON_FONT_SIZE = 16.0f;     // the icon beside a section title
inline constexpr float HEADING_FONT_SIZE = 18.0f;  // the heading of the About window

// Replaces the atlas' fonts by ours: body (the default font), strong, icon, heading, in
// that order. The fonts are read from the program's own data; the atlas does not own it.
// The atlas is built by the renderer (or by the caller with `atlas.Build()`).
void install_fonts(ImFontAtlas& atlas);

// The fonts of the current ImGui context's atlas. Before `install_fonts` ran on it, each is
// the context's default font.
ImFont* body_font();
ImFont* strong_font();
ImFont* icon_font();
ImFont* heading_font();

}  // namespace cantovia
