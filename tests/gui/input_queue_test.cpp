// The keyboard queue: how events are split into frames, and what a text field and the
// shortcuts see when keys come faster than frames.
#include "gui/input_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <string_view>
#include <string>
#include <vector>

#include "gui/imgui_harness.hpp"
#include "gui/window.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace cantovia {
namespace {

InputEvent press(int key, int mods = 0) { return KeyEvent{key, 0, GLFW_PRESS, mods}; }
InputEvent release(int key, int mods = 0) { return KeyEvent{key, 0, GLFW_RELEASE, mods}; }
InputEvent repeat(int key, int mods = 0) { return KeyEvent{key, 0, GLFW_REPEAT, mods}; }
InputEvent text(char c) { return CharEvent{static_cast<unsigned char>(c)}; }
InputEvent focus(bool focused) { return FocusEvent{focused}; }
InputEvent button_down(int button = GLFW_MOUSE_BUTTON_LEFT) { return MouseButtonEvent{button, GLFW_PRESS, 0}; }
InputEvent button_up(int button = GLFW_MOUSE_BUTTON_LEFT) { return MouseButtonEvent{button, GLFW_RELEASE, 0}; }
InputEvent move(double x, double y) { return CursorPosEvent{x, y}; }
InputEvent wheel(double dy, double dx = 0.0) { return ScrollEvent{dx, dy}; }
InputEvent cursor_enter(bool entered) { return CursorEnterEvent{entered}; }

ImVec2 item_centre() {
    const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    return ImVec2((lo.x + hi.x) * 0.5f, (lo.y + hi.y) * 0.5f);
}

TEST(InputQueueTest, BatchesChangeEachKeyAndButtonOnceAndNeverMixChangesWithText) {
    constexpr int A = GLFW_KEY_A, E = GLFW_KEY_E, CTRL = GLFW_KEY_LEFT_CONTROL, SHIFT = GLFW_KEY_LEFT_SHIFT,
                  ONE = GLFW_KEY_1, DEL = GLFW_KEY_DELETE, BS = GLFW_KEY_BACKSPACE, SPACE = GLFW_KEY_SPACE;
    struct Case {
        const char* name;
        std::vector<int> down_before;
        std::vector<InputEvent> events;
        std::vector<std::size_t> batch_sizes;
    };
    const Case cases[] = {
        {"two taps of one key", {}, {press(DEL), release(DEL), press(DEL), release(DEL)}, {1, 1, 1, 1}},
        {"a chord: other keys share a frame", {}, {press(CTRL), press(E, 2), release(E, 2), release(CTRL, 2)}, {2, 2}},
        {"a character waits for a key change", {}, {press(SPACE), text(' '), release(SPACE)}, {1, 1, 1}},
        {"characters alone all go at once", {}, {text('a'), text('b'), text('c')}, {3}},
        {"plain typing goes at once, taps of one key too",
         {},
         {press(ONE), text('1'), release(ONE), press(ONE), text('1'), release(ONE), press(A), text('a'), release(A)},
         {9}},
        {"plain typing and key changes wait for each other",
         {},
         {press(ONE), text('1'), release(ONE), press(BS), release(BS), press(ONE), text('1'), release(ONE)},
         {3, 1, 1, 3}},
        {"a letter with Ctrl, Alt or Super is a key change",
         {},
         {press(A, GLFW_MOD_ALT), release(A, GLFW_MOD_ALT), press(A, GLFW_MOD_SUPER), release(A, GLFW_MOD_SUPER)},
         {1, 1, 1, 1}},
        {"repeats change nothing and never stop a batch", {}, {press(DEL), repeat(DEL), repeat(DEL), release(DEL)}, {3, 1}},
        {"repeats between characters", {A}, {text('a'), repeat(A), text('a'), repeat(A)}, {4}},
        {"a press of a key already down changes nothing", {DEL}, {press(DEL), release(DEL)}, {2}},
        {"a release of a key already up changes nothing", {}, {release(DEL), press(DEL), release(DEL)}, {2, 1}},
        {"keys without a name are not tracked", {}, {press(GLFW_KEY_UNKNOWN), text('x'), press(GLFW_KEY_UNKNOWN)}, {3}},
        {"a focus change waits for key changes and ends its batch",
         {},
         {press(DEL), focus(false), release(DEL), focus(true), text('a')},
         {1, 1, 1, 1, 1}},
        // The mouse.
        {"Ctrl pressed just before a click is held for it; keys after a click wait",
         {},
         {press(CTRL), button_down(), button_up(), release(CTRL)},
         {2, 1, 1}},
        {"a click waits for text before it, and text after it for the click",
         {},
         {press(ONE), text('1'), release(ONE), button_down(), button_up(), text('2')},
         {3, 1, 1, 1}},
        {"two buttons may change together, one button once",
         {},
         {button_down(0), button_down(1), button_up(0), button_up(1)},
         {2, 2}},
        {"motion goes with key changes; a press is where the cursor was",
         {},
         {press(DEL), move(1, 1), move(2, 2), button_down(), move(3, 3), button_up()},
         {4, 2}},
        {"motion goes with text", {}, {text('a'), move(1, 1), text('b')}, {3}},
        {"the wheel adds up, and waits for motion and key changes after it",
         {},
         {move(1, 1), wheel(1), wheel(1), move(2, 2), wheel(1), press(SHIFT), wheel(1)},
         {3, 2, 2}},
        {"the wheel turns before a click, not after it", {}, {wheel(1), button_down(), wheel(1)}, {2, 1}},
        {"entering and leaving are motion", {}, {cursor_enter(true), button_down(), cursor_enter(false)}, {2, 1}},
        {"a focus change waits for a click", {}, {button_down(), focus(false)}, {1, 1}},
        {"buttons ImGui does not track never stop a batch",
         {},
         {text('a'), button_down(GLFW_MOUSE_BUTTON_8), button_up(GLFW_MOUSE_BUTTON_8), text('b')},
         {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputQueue q;
        for (const InputEvent& e : c.events) q.push(e);
        std::array<bool, 512> down{};
        for (int k : c.down_before) down[k] = true;
        std::vector<std::size_t> sizes;
        std::vector<InputEvent> taken;
        while (!q.empty() && sizes.size() < c.events.size()) {
            const std::vector<InputEvent> batch = q.next_batch(down);
            sizes.push_back(batch.size());
            for (const InputEvent& e : batch) {
                taken.push_back(e);
                const auto* k = std::get_if<KeyEvent>(&e);
                if (k != nullptr && k->key >= 0 && k->action != GLFW_REPEAT) down[k->key] = k->action == GLFW_PRESS;
            }
        }
        EXPECT_EQ(sizes, c.batch_sizes);
        EXPECT_EQ(taken, c.events) << "every event, in arrival order";
    }
}

TEST(InputQueueTest, TheMouseHandedToImGuiStaysUntilEventsChangeIt) {
    gui_test::ImGuiHarness harness;
    ImGuiIO& io = harness.io();
    InputQueue q;
    auto feed = [&](std::vector<InputEvent> events) {
        for (const InputEvent& e : events) q.push(e);
        feed_next_batch(q, io);
    };
    auto at = [&](float x, float y) { return io.MousePos.x == x && io.MousePos.y == y; };

    feed({});
    EXPECT_TRUE(at(-FLT_MAX, -FLT_MAX)) << "no cursor over the window yet";
    feed({move(10, 20), cursor_enter(true), wheel(1, -2), wheel(0.5)});
    EXPECT_TRUE(at(10, 20));
    EXPECT_EQ(io.MouseWheel, 1.5f);
    EXPECT_EQ(io.MouseWheelH, -2.0f);

    // What the backend read live is replaced by what the queue has handed on.
    io.MousePos = ImVec2(500, 500);
    io.MouseDown[0] = true;
    feed({});
    EXPECT_TRUE(at(10, 20));
    EXPECT_FALSE(io.MouseDown[0]);
    EXPECT_EQ(io.MouseWheel, 0.0f) << "a wheel turn counts in one frame";

    feed({cursor_enter(false)});
    EXPECT_TRUE(at(-FLT_MAX, -FLT_MAX)) << "left the window";
    feed({cursor_enter(true)});
    EXPECT_TRUE(at(10, 20)) << "back where it was last seen";

    // A drag goes on past the window's edge until the button is let go.
    feed({button_down(GLFW_MOUSE_BUTTON_RIGHT)});
    EXPECT_TRUE(io.MouseDown[1]);
    feed({cursor_enter(false), move(-30, 40)});
    EXPECT_TRUE(at(-30, 40));
    EXPECT_TRUE(io.MouseDown[1]);
    feed({button_up(GLFW_MOUSE_BUTTON_RIGHT)});
    EXPECT_FALSE(io.MouseDown[1]);
    EXPECT_TRUE(at(-FLT_MAX, -FLT_MAX));
}

// Events at made-up times (ms) handed to a harness whose frames start every 16.7 ms: frame k
// takes the events that arrived by k * 16.7 into the queue, then its batch.
class TypingTest : public ::testing::Test {
protected:
    static constexpr double FRAME_MS = 1000.0 / 60.0;

    struct Timed {
        double ms;
        InputEvent event;
    };

    // A key pressed at `ms` and released at once; a printable key also types `c`.
    void tap(double ms, int key, char c = 0, int mods = 0) {
        script.push_back({ms, press(key, mods)});
        if (c != 0) script.push_back({ms, text(c)});
        script.push_back({ms, release(key, mods)});
    }
    // Ctrl down, `key` tapped, Ctrl up, as one chord at `ms`.
    void ctrl_tap(double ms, int key) {
        script.push_back({ms, press(GLFW_KEY_LEFT_CONTROL)});
        tap(ms, key, 0, GLFW_MOD_CONTROL);
        script.push_back({ms, release(GLFW_KEY_LEFT_CONTROL, GLFW_MOD_CONTROL)});
    }

    // Plain typing of lowercase letters and digits at `ms`, a tap each.
    void type(double ms, std::string_view typed) {
        for (char c : typed) tap(ms, c >= 'a' ? GLFW_KEY_A + (c - 'a') : GLFW_KEY_0 + (c - '0'), c);
    }
    // The cursor moved to `at` and the left button clicked there, at `ms`.
    void click(double ms, ImVec2 at) {
        script.push_back({ms, cursor_enter(true)});
        script.push_back({ms, move(at.x, at.y)});
        script.push_back({ms, button_down()});
        script.push_back({ms, button_up()});
    }

    // Runs frames until every event has been handed over, plus one; returns their Frames.
    std::vector<Frame> play(const gui_test::ImGuiHarness::Draw& draw) {
        std::stable_sort(script.begin(), script.end(), [](const Timed& a, const Timed& b) { return a.ms < b.ms; });
        std::vector<Frame> frames;
        std::size_t next = 0;
        for (int k = 1; next < script.size() || !queue.empty(); ++k) {
            while (next < script.size() && script[next].ms <= k * FRAME_MS) queue.push(script[next++].event);
            frames.push_back(harness.frame(queue, draw));
        }
        frames.push_back(harness.frame(queue, draw));
        script.clear();
        frames_played = frames.size();
        return frames;
    }

    // A new text field holding `initial`, with the keyboard and the cursor at its end;
    // returns what it holds after `play`.
    std::string type_into(const std::string& initial) {
        field.fill('\0');
        std::copy(initial.begin(), initial.end(), field.begin());
        const std::string label = "##field" + std::to_string(++fields);
        bool focus = true;
        auto draw = [&](Frame&) {
            ImGui::Begin("typing");
            if (focus) ImGui::SetKeyboardFocusHere();
            focus = false;
            ImGui::InputText(label.c_str(), field.data(), field.size());
            ImGui::End();
        };
        harness.run(draw, 3);
        EXPECT_TRUE(ImGui::GetIO().WantTextInput) << "the field has the keyboard";
        harness.press_key(GLFW_KEY_END);  // focused, it has all selected: the cursor to the end
        harness.frame(draw);
        play(draw);
        return std::string(field.data());
    }

    gui_test::ImGuiHarness harness;
    InputQueue queue;
    std::vector<Timed> script;
    std::array<char, 64> field{};
    int fields = 0;
    std::size_t frames_played = 0;
};

TEST_F(TypingTest, EveryBackSpaceDeletesWhateverItsSpacing) {
    for (double spacing : {0.0, 1.0, 12.0, 20.0, 30.0, 40.0}) {
        SCOPED_TRACE(spacing);
        for (int i = 0; i < 5; ++i) tap(3.0 + i * spacing, GLFW_KEY_BACKSPACE);
        EXPECT_EQ(type_into("abcdefgh"), "abc");
    }
}

TEST_F(TypingTest, CharactersKeepTheirPlaceAmongKeysAndChords) {
    // Ctrl+A then 5 8 3, all in one gap between frames: the selection is replaced.
    ctrl_tap(5, GLFW_KEY_A);
    tap(5, GLFW_KEY_5, '5');
    tap(5, GLFW_KEY_8, '8');
    tap(5, GLFW_KEY_3, '3');
    EXPECT_EQ(type_into("0"), "583");

    tap(5, GLFW_KEY_1, '1');
    tap(5, GLFW_KEY_2, '2');
    tap(5, GLFW_KEY_BACKSPACE);
    tap(5, GLFW_KEY_3, '3');
    EXPECT_EQ(type_into(""), "13");

    // Characters just before a chord are not taken while Ctrl is down.
    tap(5, GLFW_KEY_1, '1');
    tap(5, GLFW_KEY_2, '2');
    ctrl_tap(5, GLFW_KEY_A);
    EXPECT_EQ(type_into(""), "12");

    // Shift held over two letters, then a Left arrow and a letter typed before them.
    script.push_back({5, press(GLFW_KEY_LEFT_SHIFT)});
    tap(5, GLFW_KEY_X, 'X', GLFW_MOD_SHIFT);
    tap(5, GLFW_KEY_Y, 'Y', GLFW_MOD_SHIFT);
    script.push_back({5, release(GLFW_KEY_LEFT_SHIFT, GLFW_MOD_SHIFT)});
    tap(5, GLFW_KEY_LEFT);
    tap(5, GLFW_KEY_Z, 'z');
    EXPECT_EQ(type_into("ab"), "abXzY");

    // Home, then a character with no key event of its own (as an input method sends it):
    // ImGui takes a frame's characters before its keys, so they go in separate frames.
    script.push_back({5, press(GLFW_KEY_HOME)});
    script.push_back({5, text('z')});
    script.push_back({5, release(GLFW_KEY_HOME)});
    EXPECT_EQ(type_into("ab"), "zab");
}

TEST_F(TypingTest, ShortcutsSeeAChordOnceAndEachQuickTap) {
    auto e_frames = [](const std::vector<Frame>& frames) {
        std::vector<int> at;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (frames[i].key_pressed(GLFW_KEY_E)) at.push_back(static_cast<int>(i));
        }
        return at;
    };
    bool imgui_saw_ctrl_e = false;
    auto draw = [&](Frame&) {
        imgui_saw_ctrl_e = imgui_saw_ctrl_e || (ImGui::IsKeyPressed(GLFW_KEY_E, false) && ImGui::GetIO().KeyCtrl);
    };

    ctrl_tap(4, GLFW_KEY_E);
    std::vector<Frame> frames = play(draw);
    const std::vector<int> at = e_frames(frames);
    ASSERT_EQ(at.size(), 1u);
    EXPECT_TRUE(frames[at[0]].ctrl_held());
    EXPECT_TRUE(imgui_saw_ctrl_e);
    EXPECT_FALSE(frames.back().ctrl_held()) << "Ctrl is let go";

    // Two taps of Space 3 ms apart, both between the same two frames: a press in two frames.
    int space_frames = 0;
    auto count_space = [&](Frame&) { space_frames += ImGui::IsKeyPressed(GLFW_KEY_SPACE, false) ? 1 : 0; };
    tap(4, GLFW_KEY_SPACE, ' ');
    tap(7, GLFW_KEY_SPACE, ' ');
    frames = play(count_space);
    EXPECT_EQ(space_frames, 2);
    for (const Frame& f : frames) EXPECT_FALSE(f.ctrl_held());
}

TEST_F(TypingTest, AutoRepeatsReachTheShortcuts) {
    auto frames_with = [](const std::vector<Frame>& frames, int key, bool ctrl) {
        return std::ranges::count_if(
            frames, [&](const Frame& f) { return f.key_pressed(key) && (!ctrl || f.ctrl_held()); });
    };
    auto draw = [](Frame&) {};
    // Ctrl+E held: the window system repeats E three times, a few frames apart.
    script.push_back({4, press(GLFW_KEY_LEFT_CONTROL)});
    script.push_back({4, press(GLFW_KEY_E, GLFW_MOD_CONTROL)});
    for (double ms : {300.0, 340.0, 380.0}) script.push_back({ms, repeat(GLFW_KEY_E, GLFW_MOD_CONTROL)});
    script.push_back({400, release(GLFW_KEY_E, GLFW_MOD_CONTROL)});
    script.push_back({400, release(GLFW_KEY_LEFT_CONTROL, GLFW_MOD_CONTROL)});
    EXPECT_EQ(frames_with(play(draw), GLFW_KEY_E, true), 4);

    // Space held, repeating as it types.
    script.push_back({4, press(GLFW_KEY_SPACE)});
    for (double ms : {300.0, 340.0}) {
        script.push_back({ms, repeat(GLFW_KEY_SPACE)});
        script.push_back({ms, text(' ')});
    }
    script.push_back({360, release(GLFW_KEY_SPACE)});
    EXPECT_EQ(frames_with(play(draw), GLFW_KEY_SPACE, false), 3);
}

TEST_F(TypingTest, PlainTypingShowsOneFrameAfterItsLastKey) {
    const std::string typed = "thequickbrownfoxjumpsoverthelazydog01234";
    for (double spacing : {0.0, 1.0, 12.0}) {
        SCOPED_TRACE(spacing);
        for (std::size_t i = 0; i < typed.size(); ++i) type(5 + i * spacing, typed.substr(i, 1));
        EXPECT_EQ(type_into("x"), "x" + typed);
        const double last_ms = 5 + (typed.size() - 1) * spacing;
        EXPECT_EQ(frames_played, static_cast<std::size_t>(std::ceil(last_ms / FRAME_MS)) + 1);
    }
}

TEST_F(TypingTest, TextTypedJustBeforeAClickStaysInTheFieldItWasTypedInto) {
    std::array<char, 64> first{}, second{};
    ImVec2 second_at;
    bool focus = true;
    auto draw = [&](Frame&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 300));
        ImGui::Begin("fields");
        if (focus) ImGui::SetKeyboardFocusHere();
        focus = false;
        ImGui::InputText("##first", first.data(), first.size());
        ImGui::InputText("##second", second.data(), second.size());
        second_at = item_centre();
        ImGui::End();
    };
    harness.run(draw, 3);
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);
    // Typed, a click into the other field and more typed, all between two frames.
    type(5, "abcdef");
    click(5, second_at);
    type(5, "gh");
    play(draw);
    EXPECT_STREQ(first.data(), "abcdef");
    EXPECT_STREQ(second.data(), "gh");
}

TEST_F(TypingTest, ACtrlClickedSliderTakesTheNumberTypedBeforeTheNextClick) {
    float tempo = 90.0f;
    ImVec2 slider_at;
    auto draw = [&](Frame&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 300));
        ImGui::Begin("tempo");
        ImGui::SliderFloat("##bpm", &tempo, 20.0f, 960.0f, "%.1f", ImGuiSliderFlags_AlwaysClamp);
        slider_at = item_centre();
        ImGui::End();
    };
    harness.run(draw, 3);
    // Keys the slider ignores still queued, then Ctrl pressed and the slider clicked: the click
    // sees Ctrl and makes it a text field.
    tap(5, GLFW_KEY_F5);
    tap(5, GLFW_KEY_F6);
    script.push_back({5, press(GLFW_KEY_LEFT_CONTROL)});
    click(5, slider_at);
    script.push_back({5, release(GLFW_KEY_LEFT_CONTROL, GLFW_MOD_CONTROL)});
    play(draw);
    ASSERT_TRUE(ImGui::GetIO().WantTextInput) << "Ctrl+click edits the slider as text";
    // The selected text erased, 150 typed and a click on empty space, at once: the number is
    // taken before the click.
    tap(5, GLFW_KEY_BACKSPACE);
    type(5, "150");
    click(5, ImVec2(300, 250));
    play(draw);
    EXPECT_EQ(tempo, 150.0f);
    EXPECT_FALSE(ImGui::GetIO().WantTextInput) << "the click ended the editing";
}

TEST_F(TypingTest, LosingFocusWithKeysQueuedLeavesNothingDown) {
    auto draw = [](Frame&) {};
    // Ctrl and A go down, then the window loses the keyboard before any release arrives.
    script.push_back({4, press(GLFW_KEY_LEFT_CONTROL)});
    script.push_back({4, press(GLFW_KEY_A, GLFW_MOD_CONTROL)});
    script.push_back({4, focus(false)});
    const std::vector<Frame> frames = play(draw);
    EXPECT_TRUE(frames.front().ctrl_held() && frames.front().key_pressed(GLFW_KEY_A)) << "seen before the loss";
    const ImGuiIO& io = ImGui::GetIO();
    EXPECT_FALSE(io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_A] || io.KeyCtrl);
    EXPECT_FALSE(ImGui::IsKeyDown(GLFW_KEY_A));
}

}  // namespace
}  // namespace cantovia
