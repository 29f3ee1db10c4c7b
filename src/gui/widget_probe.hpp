// Where the interactive items of the last frame were, by label, for tests that click
// widgets through ImGui's real input path. Off unless a test turns it on; then the widget
// helpers call `record_item` right after drawing an item:
//
//     if (ImGui::Button(label)) ...;
//     record_item(label);
//
// Main thread only, like everything in ImGui.
#pragma once

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>

namespace cantovia {

struct ItemRect {
    ImVec2 min;
    ImVec2 max;
    bool visible = true;  // not clipped away (inside a scrolled-out region, a collapsed window)
    int count = 1;        // how often the label was recorded in the frame; above 1 it is ambiguous
    ImVec2 center() const { return ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f); }
};

// Turns recording on or off; turning it either way forgets what was recorded.
void set_item_probe(bool on);
bool item_probe_enabled();

// Forgets the items of the previous frame; called before each frame's widgets.
void begin_item_probe_frame();

// Records the last item ImGui drew (ImGui::GetItemRectMin/Max) under `label`. Does nothing
// while recording is off.
void record_item(std::string_view label);

// The item recorded under `label` since the last `begin_item_probe_frame`.
std::optional<ItemRect> find_item(std::string_view label);

}  // namespace cantovia
