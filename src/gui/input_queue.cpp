#include "gui/input_queue.hpp"

#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <optional>

namespace cantovia {

namespace {

// The down state `e` leaves `key` in, or none when it changes nothing of it.
std::optional<bool> target_state(const KeyEvent& e) {
    if (e.action == GLFW_PRESS) return true;
    if (e.action == GLFW_RELEASE) return false;
    return std::nullopt;  // a repeat: ImGui 1.86 repeats held keys itself
}

}  // namespace

std::vector<InputEvent> InputQueue::next_batch(std::span<const bool> keys_down) {
    std::vector<InputEvent> batch;
    std::vector<int> changed;  // keys whose state this batch changes (each at most once)
    bool text_taken = false;
    while (!events_.empty()) {
        const InputEvent& e = events_.front();
        bool ends_batch = false;
        if (const auto* key = std::get_if<KeyEvent>(&e)) {
            const auto target = target_state(*key);
            const bool tracked = key->key >= 0 && static_cast<std::size_t>(key->key) < keys_down.size();
            if (target && tracked) {
                const bool was_changed = std::ranges::find(changed, key->key) != changed.end();
                // A key changed in this batch is in the other state than `keys_down` says.
                const bool down = was_changed ? !keys_down[key->key] : keys_down[key->key];
                if (down != *target) {
                    if (was_changed || text_taken) break;
                    changed.push_back(key->key);
                }
            }
        } else if (std::holds_alternative<CharEvent>(e)) {
            if (!changed.empty()) break;
            text_taken = true;
        } else {
            if (!changed.empty()) break;
            ends_batch = true;  // ImGui acts on a focus change at the next frame start
        }
        batch.push_back(e);
        events_.pop_front();
        if (ends_batch) break;
    }
    return batch;
}

std::vector<KeyPress> feed_next_batch(InputQueue& queue, ImGuiIO& io) {
    std::vector<KeyPress> presses;
    for (const InputEvent& e : queue.next_batch(io.KeysDown)) {
        if (const auto* key = std::get_if<KeyEvent>(&e)) {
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
        } else {
            io.AddFocusEvent(std::get<FocusEvent>(e).focused);
        }
    }
    return presses;
}

}  // namespace cantovia
