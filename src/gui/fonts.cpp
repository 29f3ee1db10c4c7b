#include "gui/fonts.hpp"

#include <imgui.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <span>

#include "gui/assets.hpp"
#include "gui/icons.hpp"

namespace cantovia {
namespace {

// Latin (with Latin-1 and Extended-A, for port names with accented letters), general
// punctuation (dashes, quotes, the ellipsis ImGui uses to cut texts) and the replacement
// character ImGui shows for anything else.
constexpr ImWchar TEXT_RANGES[] = {
    0x0020, 0x017F,  //
    0x2010, 0x205E,  //
    0x20AC, 0x20AC,  //
    0xFFFD, 0xFFFD,  //
    0,
};

// One single-glyph range per icon: the whole private-use area would bake ~1,500 glyphs per size.
constexpr auto ICON_RANGES = [] {
    std::array<ImWchar, ICON_CODE_POINTS.size() * 2 + 1> r{};
    for (std::size_t i = 0; i < ICON_CODE_POINTS.size(); ++i) {
        r[2 * i] = static_cast<ImWchar>(ICON_CODE_POINTS[i]);
        r[2 * i + 1] = static_cast<ImWchar>(ICON_CODE_POINTS[i]);
    }
    return r;
}();

// Pixels by which the icons move down (see add_font).
constexpr float ICON_DROP = 1.0f;

enum FontSlot { BODY = 0, STRONG = 1, ICON = 2, HEADING = 3, SLOT_COUNT = 4 };

void add_font(ImFontAtlas& atlas, std::span<const unsigned char> text_ttf, float size, const char* name) {
    ImFontConfig text;
    text.FontDataOwnedByAtlas = false;  // static data of the program
    std::snprintf(text.Name, sizeof text.Name, "%s, %.0fpx", name, static_cast<double>(size));
    // ImGui only reads the data when it is not owned.
    atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(text_ttf.data()), static_cast<int>(text_ttf.size()), size,
                               &text, TEXT_RANGES);

    ImFontConfig icons;
    icons.FontDataOwnedByAtlas = false;
    icons.MergeMode = true;
    icons.PixelSnapH = true;
    // The icons fill the em square, higher than capitals reach; one pixel down centres them
    // on the capitals at every size we use (whole pixels keep them sharp).
    icons.GlyphOffset = ImVec2(0.0f, ICON_DROP);
    std::snprintf(icons.Name, sizeof icons.Name, "Phosphor, %.0fpx", static_cast<double>(size));
    const auto icon_ttf = phosphor_ttf();
    atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(icon_ttf.data()), static_cast<int>(icon_ttf.size()), size,
                               &icons, ICON_RANGES.data());
}

ImFont* slot(FontSlot s) {
    const ImGuiIO& io = ImGui::GetIO();
    const ImFontAtlas* atlas = io.Fonts;
    if (atlas->Fonts.Size >= SLOT_COUNT) return atlas->Fonts[s];
    if (io.FontDefault != nullptr) return io.FontDefault;
    return atlas->Fonts.Size > 0 ? atlas->Fonts[0] : nullptr;
}

}  // namespace

void install_fonts(ImFontAtlas& atlas) {
    atlas.Clear();
    add_font(atlas, dejavu_sans_ttf(), BODY_FONT_SIZE, "DejaVu Sans");
    add_font(atlas, dejavu_sans_bold_ttf(), STRONG_FONT_SIZE, "DejaVu Sans Bold");
    add_font(atlas, dejavu_sans_ttf(), ICON_FONT_SIZE, "DejaVu Sans");
    add_font(atlas, dejavu_sans_ttf(), HEADING_FONT_SIZE, "DejaVu Sans");
}

ImFont* body_font() { return slot(BODY); }
ImFont* strong_font() { return slot(STRONG); }
ImFont* icon_font() { return slot(ICON); }
ImFont* heading_font() { return slot(HEADING); }

}  // namespace cantovia
