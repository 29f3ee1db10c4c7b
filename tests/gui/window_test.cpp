// The window shell's parts that need no window system.
#include "gui/window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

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
    // A press carrying Ctrl counts also when the frame does not see Ctrl down.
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

TEST(FramePeriodTest, FromTheRefreshRateAndSixtyWhereUnknown) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(frame_period(60), nanoseconds(16'666'666));
    EXPECT_EQ(frame_period(144), nanoseconds(6'944'444));
    EXPECT_EQ(frame_period(1), nanoseconds(1'000'000'000));
    EXPECT_EQ(frame_period(0), frame_period(60));
    EXPECT_EQ(frame_period(-75), frame_period(60));
}

// The pacer is driven with made-up instants: `at(ms)` is that many milliseconds after t0.
class FramePacerTest : public ::testing::Test {
protected:
    using Clock = FramePacer::Clock;
    static Clock::time_point at(double ms) {
        return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
    }
    static constexpr auto PERIOD = std::chrono::milliseconds(10);
    static inline const Clock::time_point t0 = Clock::now();
    FramePacer pacer{PERIOD};
};

TEST_F(FramePacerTest, FirstFrameAtOnceThenOnAnAbsoluteSchedule) {
    EXPECT_LE(pacer.due(), Clock::now());
    pacer.frame_started(at(0));
    EXPECT_EQ(pacer.due(), at(10));
    // Frames that start a little late do not push the later ones back.
    for (int n = 1; n <= 100; ++n) {
        pacer.frame_started(at(n * 10 + 0.7));
        EXPECT_EQ(pacer.due(), at((n + 1) * 10)) << n;
    }
}

TEST_F(FramePacerTest, LateByUpToAPeriodCatchesUpLateByMoreReanchors) {
    pacer.frame_started(at(0));
    // Late by 9.5 ms: the next slot (20) is kept and is due almost at once, one frame only.
    pacer.frame_started(at(19.5));
    EXPECT_EQ(pacer.due(), at(20));
    pacer.frame_started(at(20.1));
    EXPECT_EQ(pacer.due(), at(30));
    // A stall of 200 ms: no burst of the 20 missed frames, a new anchor at the late frame.
    pacer.frame_started(at(230.4));
    EXPECT_EQ(pacer.due(), at(240.4));
    pacer.frame_started(at(240.5));
    EXPECT_EQ(pacer.due(), at(250.4));
}

TEST_F(FramePacerTest, AnEarlyFrameKeepsItsSlot) {
    pacer.frame_started(at(0));
    pacer.frame_started(at(4));  // woken by input outside continuous redrawing
    EXPECT_EQ(pacer.due(), at(10));
}

TEST_F(FramePacerTest, ANewPeriodCountsFromTheLastFrame) {
    FramePacer fresh{PERIOD};
    fresh.set_period(std::chrono::milliseconds(25));
    EXPECT_LE(fresh.due(), Clock::now()) << "the first frame still comes at once";

    pacer.frame_started(at(0));
    pacer.frame_started(at(10.2));
    pacer.set_period(std::chrono::milliseconds(25));
    EXPECT_EQ(pacer.period(), std::chrono::milliseconds(25));
    EXPECT_EQ(pacer.due(), at(35.2));
    pacer.frame_started(at(35.3));
    EXPECT_EQ(pacer.due(), at(60.2));
}

}  // namespace
}  // namespace cantovia
