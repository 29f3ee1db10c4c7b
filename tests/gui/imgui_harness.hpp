// A headless Dear ImGui context for tests: our font atlas built, no renderer, input fed
// through ImGuiIO exactly as the GLFW backend feeds it.
//
//     ImGuiHarness h;
//     auto draw = [&](Frame& f) { app.update(f); };
//     h.run(draw, 2);                     // a new window is sized in its first frame and
//                                         // shown from the second; then its items can be clicked
//     h.click("  Play", draw);            // mouse down and up on it over two frames
//     h.press_key(GLFW_KEY_E, GLFW_MOD_CONTROL);  // Ctrl+E pressed for the next frame
//     Frame f = h.frame(draw);
//     Frame g = h.frame(queue, draw);     // keyboard and mouse from an InputQueue, as the window has them
//
// Labels are those the widget helpers give to `record_item` (gui/widget_probe.hpp).
#pragma once

#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/fonts.hpp"
#include "gui/input_queue.hpp"
#include "gui/widget_probe.hpp"
#include "gui/window.hpp"

namespace cantovia::gui_test {

class ImGuiHarness {
public:
    using Draw = std::function<void(Frame&)>;

    explicit ImGuiHarness(ImVec2 display_size = ImVec2(800, 600)) : ctx_(ImGui::CreateContext()) {
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.DisplaySize = display_size;
        io.DeltaTime = 1.0f / 60.0f;
        map_glfw_keys(io);
        install_fonts(*io.Fonts);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);  // builds the atlas
        set_item_probe(true);
    }
    ~ImGuiHarness() {
        set_item_probe(false);
        ImGui::DestroyContext(ctx_);
    }
    ImGuiHarness(const ImGuiHarness&) = delete;
    ImGuiHarness& operator=(const ImGuiHarness&) = delete;

    ImGuiIO& io() { return ImGui::GetIO(); }
    void resize(ImVec2 display_size) { io().DisplaySize = display_size; }

    // One frame with the input state set so far. Keys pressed for it are down in ImGui's
    // key state during it, arrive as the Frame's key presses, and are released after it.
    Frame frame(const Draw& draw) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = (mods_ & GLFW_MOD_CONTROL) != 0;
        io.KeyShift = (mods_ & GLFW_MOD_SHIFT) != 0;
        io.KeyAlt = (mods_ & GLFW_MOD_ALT) != 0;
        io.KeysDown[GLFW_KEY_LEFT_CONTROL] = io.KeyCtrl;
        io.KeysDown[GLFW_KEY_LEFT_SHIFT] = io.KeyShift;
        io.KeysDown[GLFW_KEY_LEFT_ALT] = io.KeyAlt;
        for (const KeyPress& p : presses_) io.KeysDown[p.key] = true;

        Frame f = draw_frame(presses_, draw);

        for (const KeyPress& p : presses_) io.KeysDown[p.key] = false;
        presses_.clear();
        mods_ = 0;
        return f;
    }

    // One frame whose input is the next batch of `queue`, handed to ImGui as the window hands
    // it (`feed_next_batch`); the key state set by `press_key` is not used, and the mouse is
    // the queue's, not the one set by `move_mouse` or `mouse_button`.
    Frame frame(InputQueue& queue, const Draw& draw) { return draw_frame(feed_next_batch(queue, ImGui::GetIO()), draw); }

    // `n` frames without new input.
    void run(const Draw& draw, int n) {
        for (int i = 0; i < n; ++i) frame(draw);
    }

    // Presses `key` (GLFW_KEY_*) with the modifiers `mods` (GLFW_MOD_*) for the next frame,
    // which sees the modifiers held.
    void press_key(int key, int mods = 0) {
        presses_.push_back(KeyPress{key, mods});
        mods_ |= mods;
    }

    // Text typed during the next frame, as the backend's character callback delivers it.
    void type_text(std::string_view utf8) { ImGui::GetIO().AddInputCharactersUTF8(std::string(utf8).c_str()); }

    void move_mouse(ImVec2 pos) { ImGui::GetIO().MousePos = pos; }
    void mouse_away() { ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX); }
    void mouse_button(bool down, int button = 0) { ImGui::GetIO().MouseDown[button] = down; }

    // Clicks the item recorded as `label` in the last frame: mouse over its centre and the
    // button down in one frame, up in the next; returns the Frame of the release. Fails the
    // test when the label was not drawn, drawn more than once, or clipped away.
    Frame click(std::string_view label, const Draw& draw) {
        auto item = find_item(label);
        if (!item) {
            ADD_FAILURE() << "no item \"" << label << "\" in the last frame";
            return frame(draw);
        }
        if (item->count > 1) ADD_FAILURE() << "item \"" << label << "\" drawn " << item->count << " times";
        if (!item->visible) ADD_FAILURE() << "item \"" << label << "\" is not visible";
        move_mouse(item->center());
        mouse_button(true);
        frame(draw);
        mouse_button(false);
        return frame(draw);
    }

    int frames() const { return frames_; }

private:
    // The same map the GLFW backend installs, so ImGui's own navigation and text keys work.
    static void map_glfw_keys(ImGuiIO& io) {
        io.KeyMap[ImGuiKey_Tab] = GLFW_KEY_TAB;
        io.KeyMap[ImGuiKey_LeftArrow] = GLFW_KEY_LEFT;
        io.KeyMap[ImGuiKey_RightArrow] = GLFW_KEY_RIGHT;
        io.KeyMap[ImGuiKey_UpArrow] = GLFW_KEY_UP;
        io.KeyMap[ImGuiKey_DownArrow] = GLFW_KEY_DOWN;
        io.KeyMap[ImGuiKey_PageUp] = GLFW_KEY_PAGE_UP;
        io.KeyMap[ImGuiKey_PageDown] = GLFW_KEY_PAGE_DOWN;
        io.KeyMap[ImGuiKey_Home] = GLFW_KEY_HOME;
        io.KeyMap[ImGuiKey_End] = GLFW_KEY_END;
        io.KeyMap[ImGuiKey_Insert] = GLFW_KEY_INSERT;
        io.KeyMap[ImGuiKey_Delete] = GLFW_KEY_DELETE;
        io.KeyMap[ImGuiKey_Backspace] = GLFW_KEY_BACKSPACE;
        io.KeyMap[ImGuiKey_Space] = GLFW_KEY_SPACE;
        io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
        io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
        io.KeyMap[ImGuiKey_KeyPadEnter] = GLFW_KEY_KP_ENTER;
        io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
        io.KeyMap[ImGuiKey_C] = GLFW_KEY_C;
        io.KeyMap[ImGuiKey_V] = GLFW_KEY_V;
        io.KeyMap[ImGuiKey_X] = GLFW_KEY_X;
        io.KeyMap[ImGuiKey_Y] = GLFW_KEY_Y;
        io.KeyMap[ImGuiKey_Z] = GLFW_KEY_Z;
    }

    ImGuiContext* ctx_;
    std::vector<KeyPress> presses_;
    int mods_ = 0;
    int frames_ = 0;

    // One ImGui frame with the input already in `io`; the Frame gets `presses`.
    Frame draw_frame(std::vector<KeyPress> presses, const Draw& draw) {
        ImGui::NewFrame();
        begin_item_probe_frame();
        Frame f(nullptr, std::move(presses), ImGui::GetIO().KeyCtrl);
        draw(f);
        ImGui::Render();
        ++frames_;
        return f;
    }
};

}  // namespace cantovia::gui_test
