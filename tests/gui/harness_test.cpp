// The headless harness drives ImGui through its real input path.
#include "gui/imgui_harness.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "gui/assets.hpp"
#include "gui/widget_probe.hpp"
#include "gui/window.hpp"

namespace cantovia {
namespace {

using gui_test::ImGuiHarness;

// Counts presses per button; record_item after each Button registers its label so find_item and
// the harness's click can locate it.
struct TwoButtons {
    int alpha = 0;
    int beta = 0;
    void draw(Frame&) {
        // A fixed position puts the buttons in the same place every frame, so a centre recorded in
        // one frame still holds in the next.
        ImGui::SetNextWindowPos(ImVec2(20, 20));
        ImGui::Begin("Buttons");
        if (ImGui::Button("Alpha")) ++alpha;
        record_item("Alpha");
        if (ImGui::Button("Beta")) ++beta;
        record_item("Beta");
        ImGui::End();
    }
};

TEST(ImGuiHarnessTest, ClickPressesTheNamedButtonOnRelease) {
    ImGuiHarness h;
    TwoButtons ui;
    auto draw = [&](Frame& f) { ui.draw(f); };
    h.frame(draw);
    ASSERT_TRUE(find_item("Beta").has_value());
    EXPECT_FALSE(find_item("Beta")->visible);  // a new window is hidden while it is sized
    // The failed click still runs its two frames, but the hidden window takes no press; those
    // frames show the window, so the next click finds Beta visible.
    EXPECT_NONFATAL_FAILURE(h.click("Beta", draw), "not visible");
    EXPECT_EQ(ui.beta, 0);

    h.click("Beta", draw);
    EXPECT_EQ(ui.beta, 1);
    EXPECT_EQ(ui.alpha, 0);

    // A press without a release is no click; the release outside the button neither.
    h.move_mouse(find_item("Alpha")->center());
    // The button goes down over Alpha and is not released, and ImGui counts a click only on a
    // release.
    h.mouse_button(true);
    h.frame(draw);
    EXPECT_EQ(ui.alpha, 0);
    // Released away from Alpha, so the press ends without a click.
    h.move_mouse(ImVec2(700, 500));
    h.mouse_button(false);
    h.frame(draw);
    EXPECT_EQ(ui.alpha, 0);
}

TEST(ImGuiHarnessTest, ClickOnAMissingOrAmbiguousLabelFailsTheTest) {
    ImGuiHarness h;
    // The ## suffixes give ImGui two distinct IDs while the probe records the same label twice.
    auto twice = [](Frame&) {
        ImGui::Begin("W");
        ImGui::Button("A##1");
        record_item("A");
        ImGui::Button("A##2");
        record_item("A");
        ImGui::End();
    };
    h.frame(twice);
    EXPECT_EQ(find_item("A")->count, 2);
    // An ambiguous label is still clicked after the failure is recorded; a missing one only runs a
    // single frame.
    EXPECT_NONFATAL_FAILURE(h.click("A", twice), "drawn 2 times");
    EXPECT_NONFATAL_FAILURE(h.click("nothing", twice), "no item");
}

TEST(ImGuiHarnessTest, KeyPressesReachImGuiAndTheFrameInTheirFrameOnly) {
    ImGuiHarness h;
    struct Seen {
        bool imgui_e = false;
        bool imgui_ctrl = false;
        bool frame_e = false;
        bool frame_ctrl = false;
    } seen;
    auto draw = [&](Frame& f) {
        seen.imgui_e = ImGui::IsKeyPressed(GLFW_KEY_E);
        seen.imgui_ctrl = ImGui::GetIO().KeyCtrl;
        seen.frame_e = f.key_pressed(GLFW_KEY_E);
        seen.frame_ctrl = f.ctrl_held();
    };
    h.frame(draw);
    EXPECT_FALSE(seen.imgui_e || seen.frame_e || seen.frame_ctrl);

    // Ctrl counts for the next frame only: frame() sets KeyCtrl and the left Ctrl key from the
    // modifiers, then clears both the presses and the modifiers.
    h.press_key(GLFW_KEY_E, GLFW_MOD_CONTROL);
    h.frame(draw);
    EXPECT_TRUE(seen.imgui_e && seen.imgui_ctrl);
    EXPECT_TRUE(seen.frame_e && seen.frame_ctrl);

    h.frame(draw);  // released
    EXPECT_FALSE(seen.imgui_e || seen.imgui_ctrl || seen.frame_e || seen.frame_ctrl);

    h.press_key(GLFW_KEY_E);
    h.frame(draw);
    EXPECT_TRUE(seen.imgui_e && seen.frame_e);
    EXPECT_FALSE(seen.imgui_ctrl || seen.frame_ctrl);

    h.press_key(GLFW_KEY_SPACE);
    // GetKeyIndex goes through the KeyMap the harness installs, which maps ImGuiKey_Space to the
    // GLFW code.
    h.frame([&](Frame&) { seen.imgui_e = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space)); });
    EXPECT_TRUE(seen.imgui_e);
}

TEST(IconTest, EmbeddedIconDecodesTo48By48Rgba) {
    auto icon = decode_icon(icon_png());
    ASSERT_TRUE(icon.has_value()) << icon.error();
    EXPECT_EQ(icon->width, 48);
    EXPECT_EQ(icon->height, 48);
    EXPECT_EQ(icon->rgba.size(), 48u * 48u * 4u);
    // Transparent corner outside the rounded square, opaque centre.
    EXPECT_EQ(icon->rgba[3], 0);
    // Pixel (24, 24): (24 * 48 + 24) * 4 + 3 = 4707, the alpha byte at the centre.
    EXPECT_EQ(icon->rgba[(24 * 48 + 24) * 4 + 3], 255);
}

TEST(IconTest, DataThatIsNoImageIsAnError) {
    const unsigned char junk[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
    EXPECT_FALSE(decode_icon(junk).has_value());
    // An empty span is an error too, not an empty image.
    EXPECT_FALSE(decode_icon({}).has_value());
    // Half of a valid file must be rejected as well.
    auto truncated = icon_png().first(icon_png().size() / 2);
    EXPECT_FALSE(decode_icon(truncated).has_value());
}

}  // namespace
}  // namespace cantovia
