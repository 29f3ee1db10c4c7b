// The keyboard queue: how events are split into frames, and what a text field and the
// shortcuts see when keys come faster than frames.
#include "gui/input_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

void push(InputQueue& q, const InputEvent& e) {
    if (const auto* k = std::get_if<KeyEvent>(&e)) q.push_key(k->key, k->scancode, k->action, k->mods);
    if (const auto* c = std::get_if<CharEvent>(&e)) q.push_char(c->codepoint);
    if (const auto* f = std::get_if<FocusEvent>(&e)) q.push_focus(f->focused);
}

TEST(InputQueueTest, BatchesChangeEachKeyOnceAndNeverMixKeyChangesWithText) {
    constexpr int A = GLFW_KEY_A, E = GLFW_KEY_E, CTRL = GLFW_KEY_LEFT_CONTROL, ONE = GLFW_KEY_1;
    struct Case {
        const char* name;
        std::vector<int> down_before;
        std::vector<InputEvent> events;
        std::vector<std::size_t> batch_sizes;
    };
    const Case cases[] = {
        {"two taps of one key", {}, {press(A), release(A), press(A), release(A)}, {1, 1, 1, 1}},
        {"a chord: other keys share a frame", {}, {press(CTRL), press(E, 2), release(E, 2), release(CTRL, 2)}, {2, 2}},
        {"a typed character waits for its key's change", {}, {press(ONE), text('1'), release(ONE)}, {1, 1, 1}},
        {"characters alone all go at once", {}, {text('a'), text('b'), text('c')}, {3}},
        {"repeats change nothing and never stop a batch", {}, {press(A), repeat(A), repeat(A), release(A)}, {3, 1}},
        {"repeats between characters", {A}, {text('a'), repeat(A), text('a'), repeat(A)}, {4}},
        {"a press of a key already down changes nothing", {A}, {press(A), release(A)}, {2}},
        {"a release of a key already up changes nothing", {}, {release(A), press(A), release(A)}, {2, 1}},
        {"keys without a name are not tracked", {}, {press(GLFW_KEY_UNKNOWN), text('x'), press(GLFW_KEY_UNKNOWN)}, {3}},
        {"a focus change waits for key changes and ends its batch",
         {},
         {press(A), focus(false), release(A), focus(true), text('a')},
         {1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputQueue q;
        for (const InputEvent& e : c.events) push(q, e);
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

    // Runs frames until every event has been handed over, plus one; returns their Frames.
    std::vector<Frame> play(const gui_test::ImGuiHarness::Draw& draw) {
        std::stable_sort(script.begin(), script.end(), [](const Timed& a, const Timed& b) { return a.ms < b.ms; });
        std::vector<Frame> frames;
        std::size_t next = 0;
        for (int k = 1; next < script.size() || !queue.empty(); ++k) {
            while (next < script.size() && script[next].ms <= k * FRAME_MS) push(queue, script[next++].event);
            frames.push_back(harness.frame(queue, draw));
        }
        frames.push_back(harness.frame(queue, draw));
        script.clear();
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

    // Two taps 3 ms apart, both between the same two frames: a press in two frames.
    tap(4, GLFW_KEY_E);
    tap(7, GLFW_KEY_E);
    frames = play(draw);
    EXPECT_EQ(e_frames(frames).size(), 2u);
    for (const Frame& f : frames) EXPECT_FALSE(f.ctrl_held());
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
