// Keyboard and mouse input in arrival order, handed to Dear ImGui a batch per frame.
//
// ImGui 1.86 only sees whether a key or a mouse button is down as a frame starts, so a key
// pressed and released between two frames, or typed again in the next one, would be merged or
// lost, characters typed while a Ctrl chord is held for the frame would be dropped, and a click
// read live would act before the keys typed just ahead of it. The window's key, character,
// focus and mouse callbacks push into an `InputQueue` instead, and each frame takes the next
// batch:
//
//     queue.push_key(GLFW_KEY_BACKSPACE, scancode, GLFW_PRESS, 0);   // from the callbacks
//     queue.push_mouse_button(GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0);
//     ...
//     std::vector<KeyPress> presses = feed_next_batch(queue, io);     // before ImGui::NewFrame
//
// A batch gives each key and each button at most one change of its down state and never mixes
// such a change with text, so every change is seen by the widgets in its own frame, in order.
// Typing alone (characters and the plain key events that come with them) goes in one frame.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <span>
#include <variant>
#include <vector>

struct ImGuiIO;

namespace cantovia {

// One key-press event (also an auto-repeat) delivered by the window system.
struct KeyPress {
    int key;   // GLFW_KEY_*
    int mods;  // GLFW_MOD_* held at the press
};

struct KeyEvent {
    int key;       // GLFW_KEY_*, GLFW_KEY_UNKNOWN for keys GLFW has no name for
    int scancode;
    int action;    // GLFW_PRESS, GLFW_RELEASE or GLFW_REPEAT
    int mods;      // GLFW_MOD_* held at the event
    bool operator==(const KeyEvent&) const = default;
};

struct CharEvent {
    unsigned int codepoint;
    bool operator==(const CharEvent&) const = default;
};

// The window gained (true) or lost (false) the keyboard.
struct FocusEvent {
    bool focused;
    bool operator==(const FocusEvent&) const = default;
};

struct MouseButtonEvent {
    int button;  // GLFW_MOUSE_BUTTON_*
    int action;  // GLFW_PRESS or GLFW_RELEASE
    int mods;
    bool operator==(const MouseButtonEvent&) const = default;
};

// The cursor moved to (x, y), in window coordinates.
struct CursorPosEvent {
    double x;
    double y;
    bool operator==(const CursorPosEvent&) const = default;
};

struct ScrollEvent {
    double dx;
    double dy;
    bool operator==(const ScrollEvent&) const = default;
};

// The cursor came over (true) or left (false) the window.
struct CursorEnterEvent {
    bool entered;
    bool operator==(const CursorEnterEvent&) const = default;
};

using InputEvent =
    std::variant<KeyEvent, CharEvent, FocusEvent, MouseButtonEvent, CursorPosEvent, ScrollEvent, CursorEnterEvent>;

// The buttons ImGui tracks (`ImGuiIO::MouseDown`); others are passed over.
inline constexpr int MOUSE_BUTTONS = 5;

// The mouse as handed to ImGui so far.
struct MouseState {
    double x = 0.0;  // last known position
    double y = 0.0;
    bool inside = false;  // over the window
    std::array<bool, MOUSE_BUTTONS> down{};

    // ImGui sees the position while the cursor is over the window, and also while a button is
    // held, so a drag goes on past the window's edge.
    bool position_known() const;
};

class InputQueue {
public:
    void push_key(int key, int scancode, int action, int mods) {
        events_.push_back(KeyEvent{key, scancode, action, mods});
    }
    void push_char(unsigned int codepoint) { events_.push_back(CharEvent{codepoint}); }
    void push_focus(bool focused) { events_.push_back(FocusEvent{focused}); }
    void push_mouse_button(int button, int action, int mods) {
        events_.push_back(MouseButtonEvent{button, action, mods});
    }
    void push_cursor_pos(double x, double y) { events_.push_back(CursorPosEvent{x, y}); }
    void push_scroll(double dx, double dy) { events_.push_back(ScrollEvent{dx, dy}); }
    void push_cursor_enter(bool entered) { events_.push_back(CursorEnterEvent{entered}); }
    void push(const InputEvent& e) { events_.push_back(e); }

    bool empty() const { return events_.empty(); }
    std::size_t size() const { return events_.size(); }
    // Drops the queued events and forgets the mouse.
    void clear() {
        events_.clear();
        mouse_ = {};
    }

    // Takes the events of the next frame from the front, given which keys are down now
    // (`keys_down[key]`, as ImGui's `KeysDown`), and moves `mouse()` past them. Text is a
    // character or a plain key event (`is_plain_key`); a key change is any other key event that
    // changes its key's down state; a button change likewise for a button. It stops before
    //   - a key change of a key already changed in this batch, or after text, a button change
    //     or a wheel turn was taken,
    //   - text after a key or button change,
    //   - a button change of a button already changed, or after text,
    //   - a motion, or the cursor entering or leaving, after a button change or a wheel turn,
    //   - a wheel turn after a button change,
    //   - a focus change after a key or button change;
    // and ends after a focus change. So a Ctrl pressed just before a click is held for it, a
    // click is seen before the keys after it, and a press where the cursor was at that moment.
    // Events that change no state (a repeat, a press of a key already down, a key or button
    // ImGui does not track) never stop it. The first event is always taken.
    std::vector<InputEvent> next_batch(std::span<const bool> keys_down);

    const MouseState& mouse() const { return mouse_; }

private:
    std::deque<InputEvent> events_;
    MouseState mouse_;
};

// Whether `e` only types its character: no Ctrl, Alt or Super held, and a key with a character
// that no widget or shortcut acts on (not Space, Enter, Tab, BackSpace, the arrows, ...).
bool is_plain_key(const KeyEvent& e);

// Applies the next batch of `queue` to `io` as ImGui 1.86's GLFW backend applies events
// (`KeysDown`, then the modifiers from the modifier keys that are down; characters through
// `AddInputCharacter`; focus through `AddFocusEvent`), sets the mouse (`MousePos`, `MouseDown`,
// `MouseWheel`, `MouseWheelH`) from the queue's instead of what the backend read live, and
// returns the batch's presses and repeats, in order, for the frame's shortcuts.
std::vector<KeyPress> feed_next_batch(InputQueue& queue, ImGuiIO& io);

}  // namespace cantovia
