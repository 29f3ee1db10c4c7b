// The window shell's parts that need no window system.
#include "gui/window.hpp"

#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace cantovia {
namespace {

TEST(WindowErrorTest, DebugFormNamesTheStageAndTheGlfwError) {
    WindowError no_display{WindowError::Stage::Init, GLFW_PLATFORM_ERROR,
                           "X11: The DISPLAY environment variable is missing"};
    EXPECT_EQ(orvel::debug_line(fmt_debug(no_display)),
              "Init(Glfw { code: PlatformError, description: \"X11: The DISPLAY environment variable is missing\" })");
    WindowError old_gl{WindowError::Stage::CreateWindow, GLFW_VERSION_UNAVAILABLE, "GLX: Failed to create context"};
    EXPECT_EQ(orvel::debug_line(fmt_debug(old_gl)),
              "CreateWindow(Glfw { code: VersionUnavailable, description: \"GLX: Failed to create context\" })");
    WindowError renderer{WindowError::Stage::Renderer, 0, "the OpenGL 3 renderer cannot be set up"};
    EXPECT_EQ(orvel::debug_line(fmt_debug(renderer)), "Renderer(\"the OpenGL 3 renderer cannot be set up\")");
    WindowError odd{WindowError::Stage::Init, 12345, "?"};
    EXPECT_EQ(orvel::debug_line(fmt_debug(odd)), "Init(Glfw { code: 12345, description: \"?\" })");
}

TEST(FrameTest, WindowlessFrameRecordsItsRequests) {
    Frame f;
    EXPECT_FALSE(f.close_requested());
    EXPECT_FALSE(f.repaint_requested());
    f.request_close();
    f.request_repaint();
    EXPECT_TRUE(f.close_requested());
    EXPECT_TRUE(f.repaint_requested());
}

TEST(FrameTest, CtrlCountsWhenHeldAtAPressOrAtTheFrameStart) {
    // Ctrl+E pressed and released between two frames: ImGui's key state never saw Ctrl.
    Frame tapped(nullptr, {{GLFW_KEY_LEFT_CONTROL, 0}, {GLFW_KEY_E, GLFW_MOD_CONTROL}}, false);
    EXPECT_TRUE(tapped.ctrl_held());
    EXPECT_TRUE(tapped.key_pressed(GLFW_KEY_E));
    EXPECT_FALSE(tapped.key_pressed(GLFW_KEY_R));

    Frame held(nullptr, {{GLFW_KEY_E, 0}}, true);
    EXPECT_TRUE(held.ctrl_held());
    Frame plain(nullptr, {{GLFW_KEY_SPACE, GLFW_MOD_SHIFT}}, false);
    EXPECT_FALSE(plain.ctrl_held());
    EXPECT_TRUE(plain.key_pressed(GLFW_KEY_SPACE));
}

}  // namespace
}  // namespace cantovia
