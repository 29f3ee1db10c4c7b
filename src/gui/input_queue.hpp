// Keyboard input in arrival order, handed to Dear ImGui a batch per frame.
//
// ImGui 1.86 only sees whether a key is down as a frame starts, so a key pressed and released
// between two frames, or typed again in the next one, would be merged or lost, and characters
// typed while a Ctrl chord is held for the frame would be dropped. The window's key, character
// and focus callbacks push into an `InputQueue` instead, and each frame takes the next batch:
//
//     queue.push_key(GLFW_KEY_BACKSPACE, scancode, GLFW_PRESS, 0);   // from the callbacks
//     ...
//     std::vector<KeyPress> presses = feed_next_batch(queue, io);     // before ImGui::NewFrame
//
// A batch gives each key at most one change of its down state and never mixes a key change
// with characters, so every change is seen by the widgets in its own frame, in order.
#pragma once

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

using InputEvent = std::variant<KeyEvent, CharEvent, FocusEvent>;

class InputQueue {
public:
    void push_key(int key, int scancode, int action, int mods) {
        events_.push_back(KeyEvent{key, scancode, action, mods});
    }
    void push_char(unsigned int codepoint) { events_.push_back(CharEvent{codepoint}); }
    void push_focus(bool focused) { events_.push_back(FocusEvent{focused}); }

    bool empty() const { return events_.empty(); }
    std::size_t size() const { return events_.size(); }
    void clear() { events_.clear(); }

    // Takes the events of the next frame from the front, given which keys are down now
    // (`keys_down[key]`, as ImGui's `KeysDown`). It stops before
    //   - a key event that changes the down state of a key already changed in this batch,
    //   - a key event that changes a key's state after a character was taken,
    //   - a character after a key changed state,
    //   - a focus change after a key changed state;
    // and ends after a focus change. Events that change no state (a repeat, a press of a key
    // already down, a key outside `keys_down`) never stop it. The first event is always taken.
    std::vector<InputEvent> next_batch(std::span<const bool> keys_down);

private:
    std::deque<InputEvent> events_;
};

// Applies the next batch of `queue` to `io` as ImGui 1.86's GLFW backend applies events
// (`KeysDown`, then the modifiers from the modifier keys that are down; characters through
// `AddInputCharacter`; focus through `AddFocusEvent`) and returns its presses and repeats,
// in order, for the frame's shortcuts.
std::vector<KeyPress> feed_next_batch(InputQueue& queue, ImGuiIO& io);

}  // namespace cantovia
