// The font atlas: four fonts, every icon glyph merged into each.
#include "gui/fonts.hpp"

#include <imgui.h>

#include <gtest/gtest.h>

#include <string_view>

#include "gui/icons.hpp"
#include "gui/imgui_harness.hpp"

namespace cantovia {
namespace {

// The code point of a text that is exactly one three-byte UTF-8 sequence, else 0.
char32_t decode_one(std::string_view utf8) {
    if (utf8.size() != 3) return 0;
    const auto b = [&](int i) { return static_cast<unsigned char>(utf8[i]); };
    // The lead byte must carry the 1110 prefix and both continuation bytes the 10 prefix; anything
    // else, such as an ASCII byte in front, yields 0.
    if ((b(0) & 0xF0) != 0xE0 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
    // The lead byte gives four payload bits and each continuation byte six, 16 in all; for example
    // EF 80 80 gives (0xF << 12) | 0 | 0 = 0xF000.
    return static_cast<char32_t>(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
}

// Runs against the atlas the harness builds in its constructor, so each accessor returns a font
// from that context.
TEST(FontsTest, EachFontHasItsSizeAndEveryIconGlyph) {
    gui_test::ImGuiHarness h;
    const struct {
        ImFont* font;
        float size;
    } fonts[] = {
        {body_font(), BODY_FONT_SIZE},
        {strong_font(), STRONG_FONT_SIZE},
        {icon_font(), ICON_FONT_SIZE},
        {heading_font(), HEADING_FONT_SIZE},
    };
    // A fifth font added to the atlas without being listed here fails this count.
    EXPECT_EQ(h.io().Fonts->Fonts.Size, 4);
    EXPECT_EQ(h.io().FontDefault, nullptr);  // so the first font, body, is the default
    EXPECT_EQ(h.io().Fonts->Fonts[0], body_font());
    for (const auto& [font, size] : fonts) {
        ASSERT_NE(font, nullptr);
        EXPECT_FLOAT_EQ(font->FontSize, size);
        // Every icon must be baked into each of the four fonts; FindGlyphNoFallback returns null
        // instead of the fallback glyph, so a missing icon is caught.
        for (char32_t cp : ICON_CODE_POINTS) {
            const ImFontGlyph* g = font->FindGlyphNoFallback(static_cast<ImWchar>(cp));
            ASSERT_NE(g, nullptr) << std::hex << static_cast<unsigned>(cp) << " at " << size;
            EXPECT_TRUE(g->Visible) << std::hex << static_cast<unsigned>(cp);
        }
        EXPECT_NE(font->FindGlyphNoFallback(0xE9), nullptr);  // é, in port names
        EXPECT_EQ(font->FindGlyphNoFallback(0xE000), nullptr);  // only the icons used are baked
    }
    EXPECT_NE(strong_font()->ContainerAtlas, nullptr);
    EXPECT_STRNE(strong_font()->GetDebugName(), body_font()->GetDebugName());
}

TEST(FontsTest, IconTextsAreTheListedCodePoints) {
    const char* const texts[] = {
        ICON_RESTART,    ICON_CC_EDITOR,      ICON_STASH,          ICON_INACTIVE_LANE,     ICON_KEY_SCALE,
        ICON_PLAY,       ICON_PLAYBACK_CONTROL, ICON_ADD,          ICON_STOP,              ICON_ERROR,
        ICON_REMOVE,     ICON_STOP_EVOLVING,  ICON_QUEUE,          ICON_NOTE_RANGES,       ICON_START_EVOLVING,
        ICON_EVOLUTION_CONTROL, ICON_REFRESH, ICON_MIDI_CONFIGURATION, ICON_NO_PORT,       ICON_PORT_SELECTED,
    };
    // Checked at compile time: a code point added without its text here, or the reverse, stops the
    // build.
    static_assert(std::size(texts) == ICON_CODE_POINTS.size());
    for (std::size_t i = 0; i < ICON_CODE_POINTS.size(); ++i) {
        EXPECT_EQ(decode_one(texts[i]), ICON_CODE_POINTS[i]) << i;
        if (i > 0) {
            // Strictly ascending, which also rules out a code point listed twice.
            EXPECT_LT(ICON_CODE_POINTS[i - 1], ICON_CODE_POINTS[i]);
        }
    }
}

// A bare context holding only ImGui's default font; the accessors must still return a font, the
// first one.
TEST(FontsTest, AccessorsFallBackToTheDefaultFontWithoutOurAtlas) {
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGui::GetIO().Fonts->AddFontDefault();
    EXPECT_EQ(body_font(), ImGui::GetIO().Fonts->Fonts[0]);
    EXPECT_EQ(heading_font(), ImGui::GetIO().Fonts->Fonts[0]);
    ImGui::DestroyContext(ctx);
}

}  // namespace
}  // namespace cantovia
