// The ImGui context of the benchmarks that lay out the window: its fonts in a built atlas,
// an 800 x 700 display at 60 frames a second, no renderer. A member declared before the
// `App` it serves, so that the `App` goes first.
#pragma once

#include <imgui.h>

#include "gui/fonts.hpp"

namespace cantovia {

struct HeadlessImGui {
    ImGuiContext* ctx = ImGui::CreateContext();

    HeadlessImGui() {
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(800, 700);
        io.DeltaTime = 1.0f / 60.0f;
        install_fonts(*io.Fonts);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
    }
    ~HeadlessImGui() { ImGui::DestroyContext(ctx); }
    HeadlessImGui(const HeadlessImGui&) = delete;
    HeadlessImGui& operator=(const HeadlessImGui&) = delete;
};

}  // namespace cantovia
