/*
 * Cuts the queued window events into frame-sized batches and applies each batch to ImGui's IO.
 * next_batch walks the deque from the front, noting which keys and buttons the batch has changed
 * and whether text or a wheel turn was taken, and stops at the first event that would mix them. It
 * updates the queue's MouseState as it takes events, so mouse() describes the mouse after the
 * batch. feed_next_batch replays the batch into the IO and then sets the mouse fields from that
 * state.
 */
#include "gui/input_queue.hpp"

#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cfloat>
#include <optional>

namespace cantovia {

// MouseState::down is copied straight into io.MouseDown, so their lengths must agree.
static_assert(MOUSE_BUTTONS == IM_ARRAYSIZE(ImGuiIO{}.MouseDown));

namespace {

// The down state `action` leaves a key or button in, or none when it changes nothing of it.
std::optional<bool> target_state(int action) {
    if (action == GLFW_PRESS) return true;
    if (action == GLFW_RELEASE) return false;
    return std::nullopt;  // a repeat: ImGui 1.86 repeats held keys itself
}

// GLFW numbers the character keys consecutively from APOSTROPHE to WORLD_2 and the keypad from
// KP_0 to KP_EQUAL, with keypad Enter among them left out.
bool has_character(int key) {
    if (key == GLFW_KEY_SPACE) return false;  // also a shortcut and ImGui's activation key
    if (key >= GLFW_KEY_APOSTROPHE && key <= GLFW_KEY_WORLD_2) return true;
    return key >= GLFW_KEY_KP_0 && key <= GLFW_KEY_KP_EQUAL && key != GLFW_KEY_KP_ENTER;
}

}  // namespace

bool MouseState::position_known() const { return inside || std::ranges::find(down, true) != down.end(); }

// Shift is not checked, so Shift with a letter still counts as typing.
bool is_plain_key(const KeyEvent& e) {
    return (e.mods & (GLFW_MOD_CONTROL | GLFW_MOD_ALT | GLFW_MOD_SUPER)) == 0 && has_character(e.key);
}

std::vector<InputEvent> InputQueue::next_batch(std::span<const bool> keys_down) {
    std::vector<InputEvent> batch;
    std::vector<int> keys_changed;  // keys whose state this batch changes (each at most once)
    std::array<bool, MOUSE_BUTTONS> buttons_changed{};
    bool button_changed = false;
    bool text_taken = false;
    bool wheel_taken = false;
    while (!events_.empty()) {
        const InputEvent& e = events_.front();
        bool ends_batch = false;
        if (const auto* key = std::get_if<KeyEvent>(&e)) {
            const auto target = target_state(key->action);
            // GLFW_KEY_UNKNOWN (-1) and keys past keys_down are untracked, so their events never
            // stop the batch.
            const bool tracked = key->key >= 0 && static_cast<std::size_t>(key->key) < keys_down.size();
            if (is_plain_key(*key)) {
                // Text is taken even on a release; it only waits when a key or button has changed
                // in this batch.
                if (!keys_changed.empty() || button_changed) break;
                text_taken = true;
            } else if (target && tracked) {
                const bool was_changed = std::ranges::find(keys_changed, key->key) != keys_changed.end();
                // A key changed in this batch is in the other state than `keys_down` says.
                const bool down = was_changed ? !keys_down[key->key] : keys_down[key->key];
                // E.g. with Ctrl up in keys_down, a Ctrl press is taken and recorded; a following
                // Ctrl release computes down as true, differs from its target, and was_changed
                // stops the batch, so the release reaches ImGui a frame later.
                if (down != *target) {
                    if (was_changed || text_taken || button_changed || wheel_taken) break;
                    keys_changed.push_back(key->key);
                }
            }
        } else if (std::holds_alternative<CharEvent>(e)) {
            if (!keys_changed.empty() || button_changed) break;
            text_taken = true;
        } else if (std::holds_alternative<FocusEvent>(e)) {
            if (!keys_changed.empty() || button_changed) break;
            ends_batch = true;  // ImGui acts on a focus change at the next frame start
        } else if (const auto* button = std::get_if<MouseButtonEvent>(&e)) {
            const auto target = target_state(button->action);
            const int b = button->button;
            // mouse_.down changes as each press or release is taken, so the next comparison sees
            // this batch's state and a second change of the same button waits a frame.
            if (target && b >= 0 && b < MOUSE_BUTTONS && mouse_.down[b] != *target) {
                if (buttons_changed[b] || text_taken) break;
                buttons_changed[b] = true;
                button_changed = true;
                mouse_.down[b] = *target;
            }
        } else if (const auto* pos = std::get_if<CursorPosEvent>(&e)) {
            // A motion after a click waits, so the press is seen where the cursor was when it
            // happened.
            if (button_changed || wheel_taken) break;
            mouse_.x = pos->x;
            mouse_.y = pos->y;
        } else if (const auto* enter = std::get_if<CursorEnterEvent>(&e)) {
            if (button_changed || wheel_taken) break;
            mouse_.inside = enter->entered;
        } else {
            if (button_changed) break;
            wheel_taken = true;
        }
        batch.push_back(e);
        events_.pop_front();
        // The focus event itself is in the batch; what follows it goes to the next frame.
        if (ends_batch) break;
    }
    return batch;
}

std::vector<KeyPress> feed_next_batch(InputQueue& queue, ImGuiIO& io) {
    std::vector<KeyPress> presses;
    float wheel = 0.0f, wheel_h = 0.0f;
    for (const InputEvent& e : queue.next_batch(io.KeysDown)) {
        if (const auto* key = std::get_if<KeyEvent>(&e)) {
            // Repeats count as presses for the shortcuts, though they leave KeysDown as it is.
            if (key->action == GLFW_PRESS || key->action == GLFW_REPEAT) {
                presses.push_back(KeyPress{key->key, key->mods});
            }
            if (key->key >= 0 && key->key < IM_ARRAYSIZE(io.KeysDown)) {
                if (key->action == GLFW_PRESS) io.KeysDown[key->key] = true;
                if (key->action == GLFW_RELEASE) io.KeysDown[key->key] = false;
            }
            // As the backend: the modifiers follow the modifier keys, not the event's mods.
            io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
            io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
            io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
            io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
        } else if (const auto* c = std::get_if<CharEvent>(&e)) {
            io.AddInputCharacter(c->codepoint);
        } else if (const auto* f = std::get_if<FocusEvent>(&e)) {
            io.AddFocusEvent(f->focused);
        } else if (const auto* s = std::get_if<ScrollEvent>(&e)) {
            // A wheel turn does not stop a later one, so the scrolls of a batch add up: dy 1 and 1
            // give MouseWheel 2.
            wheel += static_cast<float>(s->dy);
            wheel_h += static_cast<float>(s->dx);
        }
    }
    const MouseState& mouse = queue.mouse();
    // -FLT_MAX marks the position as unavailable to ImGui, used when the cursor is outside and no
    // button is held.
    io.MousePos = mouse.position_known() ? ImVec2(static_cast<float>(mouse.x), static_cast<float>(mouse.y))
                                         : ImVec2(-FLT_MAX, -FLT_MAX);
    std::ranges::copy(mouse.down, io.MouseDown);
    // Set every frame, so a frame without scrolling gets zero rather than the last turn.
    io.MouseWheel = wheel;
    io.MouseWheelH = wheel_h;
    return presses;
}

}  // namespace cantovia
