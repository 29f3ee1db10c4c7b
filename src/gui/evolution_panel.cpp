// The Evolution Control section: the evolution switch and generation status, temperature,
// lane count, controller editor, minimum note length, and per lane key, scale and note range.
//
// Settings that are part of the configuration are picked on per-frame copies; a copy that
// differs from its field after its pickers were drawn is written back and restarts the engine.
#include <imgui.h>

#include <algorithm>
#include <string>

#include "gui/icons.hpp"
#include "gui/panels.hpp"
#include "gui/widget_probe.hpp"

namespace cantovia {

namespace {

// The choices for the minimum note length, each shown as "1/n", so picking "1/16" stores 16.
constexpr std::array<std::size_t, 7> NOTE_LENGTHS = {1, 2, 4, 8, 16, 32, 64};
// Splits the generation status in evolve_controls into three cases: below it a spinner, exactly at
// it "Ready", above it the generation number.
constexpr std::size_t STARTUP_GENERATIONS = 100;

std::string restart_label(std::string_view text) { return std::string(text) + ICON_RESTART; }

// Lanes are numbered from one in the label, so lane 0 reads "Ln1".
std::string lane_row_label(std::size_t lane) { return "Ln" + std::to_string(lane + 1) + ":  " + ICON_RESTART; }

// Appends the lane index to a combo id, e.g. "key_select_2", so the four rows get distinct ids.
std::string indexed(std::string_view id, std::size_t lane) { return std::string(id) + std::to_string(lane); }

void inactive_lane() { colored_label(weak_text_color(), std::string(ICON_INACTIVE_LANE) + " Inactive"); }

}  // namespace

// The key section runs before the range section, so a range that a key change widens is already
// shown by the range pickers in the same frame.
void App::evolution_section() {
    section_header(ICON_EVOLUTION_CONTROL, "Evolution Control");
    evolve_controls(*this);
    add_space(3.0f);
    horizontal_separator();
    add_space(3.0f);
    evolution_grid(*this);
    add_space(3.0f);
    section_frame([this] { key_scale_section(*this); });
    add_space(3.0f);
    section_frame([this] { note_ranges_section(*this); });
}

// ---- Evolution switch and settings ---------------------------------------------------------

void evolve_controls(App& app) {
    const std::string text = app.evolving ? std::string(ICON_STOP_EVOLVING) + "  Stop Evolving"
                                          : std::string(ICON_START_EVOLVING) + "  Start Evolving";
    const bool clicked = row_button(text, ImVec2(140.0f, 32.0f));
    hover_text("Shortcut: " + std::string(SHORTCUT_MODIFIER) + "+E");
    // Only switching on sends EvolveGeneration; switching off sends nothing and only clears the
    // flag.
    if (clicked) {
        app.evolving = !app.evolving;
        if (app.evolving) app.engine.send(Request::EvolveGeneration{});
    }

    ImGui::SameLine();
    vertical_separator();
    if (!app.generation_stats) return;
    ImGui::SameLine();
    const std::uint64_t generation = app.generation_stats->generation;
    // E.g. generation 42 shows only a spinner, 100 shows "Ready", and 150 shows "Generation #150",
    // with a spinner beside it only while evolving is on.
    if (generation < STARTUP_GENERATIONS) {
        spinner("evolution_spinner");
    } else if (generation == STARTUP_GENERATIONS) {
        label("Ready");
    } else {
        label("Generation #" + std::to_string(generation));
        if (app.evolving) {
            ImGui::SameLine();
            spinner("evolution_spinner");
        }
    }
}

void evolution_grid(App& app) {
    const std::string lanes_label = restart_label("Number of Lanes:  ");
    const std::string cc_label = restart_label("Control Randomization:  ");
    const std::string length_label = restart_label("Minimum Note Length:  ");
    Grid grid("evolution_grid", {"Temperature:", lanes_label, cc_label, length_label}, 40.0f);

    grid.row("Temperature:");
    ImGui::SetNextItemWidth(slider_width(""));
    // range_slider is true when the value changed this frame; the 0–100 % temperature maps
    // linearly to 0–0.5, so 60 % sends 0.3.
    if (range_slider("##temperature", app.temperature, 0.0f, 100.0f, "%.0f%%")) {
        app.engine.send(Request::SetMutationProb{app.temperature / 100.0f * 0.5f});
        ++app.engine.pending_acks;
    }
    record_item("temperature");

    grid.row(lanes_label);
    // Comparing this copy after the combo restarts the engine only when a different count was
    // picked, not when the combo is opened or the current count is picked again.
    std::size_t lanes = app.lanes;
    combo("lane_count", 60.0f, std::to_string(app.lanes), [&] { lane_count_choices(lanes); });
    if (lanes != app.lanes) {
        app.lanes = lanes;
        app.restart_engine();
    }

    grid.row(cc_label);
    if (ImGui::Button((std::string(ICON_CC_EDITOR) + "  MIDI CC Editor").c_str())) {
        // The editor opens on a fresh copy of the current ranges, replacing whatever the edit copy
        // held before.
        app.cc_ranges_edit = app.cc_ranges;
        app.cc_editor_open = true;
    }
    record_item(std::string(ICON_CC_EDITOR) + "  MIDI CC Editor");

    grid.row(length_label);
    std::size_t length = app.min_note_len;
    combo("min_note_len", 100.0f, "1/" + std::to_string(app.min_note_len), [&] { min_note_len_choices(length); });
    if (length != app.min_note_len) {
        app.min_note_len = length;
        app.restart_engine();
    }
}

void lane_count_choices(std::size_t& lanes) {
    // Offers 1 to 4 lanes, with the current count shown selected.
    for (std::size_t n = 1; n <= 4; ++n) {
        if (choice(std::to_string(n), n == lanes)) lanes = n;
    }
}

void min_note_len_choices(std::size_t& min_note_len) {
    for (std::size_t n : NOTE_LENGTHS) {
        if (choice("1/" + std::to_string(n), n == min_note_len)) min_note_len = n;
    }
}

// ---- Key & Scale ---------------------------------------------------------------------------

void key_scale_section(App& app) {
    section_header(ICON_KEY_SCALE, "Key & Scale");
    // Copies for all four rows; inactive rows draw no pickers, so their entries come back
    // unchanged.
    LaneRows keys = app.lane_key;
    LaneRows scales = app.lane_scale;
    for (std::size_t lane = 0; lane < 4; ++lane) key_scale_row(lane, lane < app.lanes, keys, scales);
    if (keys == app.lane_key && scales == app.lane_scale) return;

    // A new key outside the lane's range widens the range to take it in.
    for (std::size_t lane = 0; lane < std::min<std::size_t>(app.lanes, 4); ++lane) {
        // Only a lane whose key changed widens, keeping min ≤ key ≤ max as the range pickers also
        // do; e.g. a range of 10 to 30 with the key moved to 35 becomes 10 to 35.
        if (keys[lane] == app.lane_key[lane]) continue;
        app.lane_note_min[lane] = std::min(app.lane_note_min[lane], keys[lane]);
        app.lane_note_max[lane] = std::max(app.lane_note_max[lane], keys[lane]);
    }
    // Assigned after the widening loop, which compares against the old keys still in lane_key.
    app.lane_key = keys;
    app.lane_scale = scales;
    // One restart covers any mix of key and scale changes in this frame.
    app.restart_engine();
}

void key_scale_row(std::size_t lane, bool active, LaneRows& keys, LaneRows& scales) {
    ImGui::AlignTextToFramePadding();
    label(lane_row_label(lane));
    ImGui::SameLine();
    if (!active) {
        inactive_lane();
        return;
    }
    combo(indexed("key_select_", lane), 60.0f, std::string(NOTE_NAMES[keys[lane]].name),
          [&] { key_choices(keys, lane); });
    ImGui::SameLine();
    combo(indexed("scale_select_", lane), 120.0f, std::string(SCALES[scales[lane]].name),
          [&] { scale_choices(scales, lane); });
}

void key_choices(LaneRows& keys, std::size_t lane) {
    for (std::size_t i = 0; i < NOTE_NAMES.size(); ++i) {
        if (choice(std::string(NOTE_NAMES[i].name), i == keys[lane])) keys[lane] = i;
    }
}

void scale_choices(LaneRows& scales, std::size_t lane) {
    for (std::size_t i = 0; i < SCALES.size(); ++i) {
        if (choice(std::string(SCALES[i].name), i == scales[lane])) scales[lane] = i;
    }
}

// ---- Note Ranges ---------------------------------------------------------------------------

void note_ranges_section(App& app) {
    section_header(ICON_NOTE_RANGES, "Note Ranges");
    LaneRows mins = app.lane_note_min;
    LaneRows maxs = app.lane_note_max;
    for (std::size_t lane = 0; lane < 4; ++lane) note_range_row(lane, app.lanes, app.lane_key, mins, maxs);
    if (mins == app.lane_note_min && maxs == app.lane_note_max) return;
    app.lane_note_min = mins;
    app.lane_note_max = maxs;
    app.restart_engine();
}

void note_range_row(std::size_t lane, std::size_t lanes, const LaneRows& lane_key, LaneRows& mins, LaneRows& maxs) {
    ImGui::AlignTextToFramePadding();
    label(lane_row_label(lane));
    ImGui::SameLine();
    if (lane >= lanes) {
        inactive_lane();
        return;
    }
    // Min offers notes at or below the lane's key and Max those at or above it, so picks keep min
    // ≤ key ≤ max; e.g. with key 5, Min lists 0–5 and Max lists 5 upward.
    note_combo(lane_key[lane], "Min:", indexed("note_min_", lane), mins[lane], note_at_or_below_key);
    ImGui::SameLine();
    note_combo(lane_key[lane], "Max:", indexed("note_max_", lane), maxs[lane], note_at_or_above_key);
}

void note_combo(std::size_t key, std::string_view text, std::string_view id, std::size_t& value, NoteFilter filter) {
    label(text);
    ImGui::SameLine();
    // The preview shows the stored note even when the filter would leave it out of the list.
    combo(std::string(id), 60.0f, std::string(NOTE_NAMES[value].name), [&] { note_choices(filter, key, value); });
}

void note_choices(NoteFilter filter, std::size_t key, std::size_t& value) {
    for (std::size_t i = 0; i < NOTE_NAMES.size(); ++i) {
        if (!filter(i, key)) continue;
        if (choice(std::string(NOTE_NAMES[i].name), i == value)) value = i;
    }
}

// Inclusive, so the key itself may be both the minimum and the maximum.
bool note_at_or_below_key(std::size_t i, std::size_t key) { return i <= key; }

bool note_at_or_above_key(std::size_t i, std::size_t key) { return i >= key; }

}  // namespace cantovia
