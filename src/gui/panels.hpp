// The pieces of the central panel: the section frame and header, the MIDI Configuration,
// Playback Control and Evolution Control sections' parts, and the small layout helpers they
// share. Each draws into the current ImGui window from the `App` fields, every frame.
//
//     section_frame([&] { section_header(ICON_PLAYBACK_CONTROL, "Playback Control"); ... });
//
// central_panel.cpp: the frame, header, MIDI Configuration and Playback Control.
// evolution_panel.cpp: Evolution Control.
#pragma once

#include <imgui.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "gui/app.hpp"
#include "gui/widget_probe.hpp"

namespace cantovia {

// ---- Layout helpers ----------------------------------------------------------------------

// Width of `text` laid out on one line, without wrapping, in `font` at its own size.
float text_width(std::string_view text, ImFont* font);

// A frame spanning the whole available width around `content`: the theme's border as a
// 1-point outline, the extreme background as fill, 9 points inside, corners of 5 points.
// Frames nest.
void section_frame(const std::function<void()>& content);

// The header line of a section: `icon` at 16 points and `title` in the strong font, side by
// side and centred on one line, then 3 points of space.
void section_header(const char* icon, std::string_view title);

// Extra vertical space beyond the item spacing.
void add_space(float height);
// A 1-point line across the available width, and one as tall as the current row.
void horizontal_separator();
void vertical_separator();

// The animated busy mark: an arc turning on a square of the frame height.
void spinner(std::string_view probe_label);

// Shows `text` as the hover text of the last item, also when it is disabled.
void hover_text(std::string_view text);

// Colours the theme does not name; picked to suit its dark or light background.
ImVec4 warning_text_color();
ImVec4 strong_text_color();
ImVec4 weak_text_color();
ImVec4 extreme_bg_color();

// A plain label; recorded for tests under its own text.
void label(std::string_view text);
void colored_label(const ImVec4& color, std::string_view text);

// A combo box known by `id` alone (no visible label), `width` wide, showing `preview`;
// `entries` draws its list while it is open. Recorded for tests as `id` and "id: preview".
template <class Entries>
void combo(const std::string& id, float width, const std::string& preview, Entries&& entries) {
    ImGui::SetNextItemWidth(width);
    if (ImGui::BeginCombo(("##" + id).c_str(), preview.c_str())) {
        entries();
        ImGui::EndCombo();
    } else if (item_probe_enabled()) {  // while open, the last item is the list's window
        record_item(id);
        record_item(id + ": " + preview);
    }
}

// One entry of an open combo box's list; true when clicked.
bool choice(const std::string& text, bool selected);

// Width of a slider followed by its `suffix` label, within the available width.
float slider_width(const char* suffix);

// A float slider over `lo` to `hi` whose value stays in that range also when typed after a
// Ctrl+click: typed numbers are clamped, and a typed expression that gives no number (such
// as "*1e39" on 0) keeps the former value. True when the value changed this frame.
bool range_slider(const char* id, float& value, float lo, float hi, const char* format);

// A button at least `min_size` large with corners of 4 points. Taller than a plain button,
// it centres the row's later labels and framed widgets on itself.
bool row_button(std::string_view label, ImVec2 min_size);
// A plain button centred on a row begun by a taller `row_button`.
bool inline_button(std::string_view label);

// A two-column grid with its own id: per row a label in the first column (as wide as the
// widest label), the row's controls from the second column's edge on.
class Grid {
public:
    Grid(const char* id, std::initializer_list<std::string_view> labels, float column_spacing,
         float row_spacing = 8.0f);
    ~Grid();
    Grid(const Grid&) = delete;
    Grid& operator=(const Grid&) = delete;

    // Starts a row: its label, then the cursor at the second column.
    void row(std::string_view label);

private:
    float column_x_ = 0.0f;  // screen x of the second column
    float outer_spacing_ = 0.0f;
    float row_spacing_ = 0.0f;
};

// ---- MIDI Configuration ------------------------------------------------------------------

// Under this width the section lays out the lane pickers one per line.
inline constexpr float NARROW_WIDTH = 450.0f;

void midi_config_grid(App& app, bool narrow);
void port_picker(App& app);
// `name` as the port combo shows it within `limit` points: whole when it fits, else the
// longest halving (cut at a UTF-8 character start) that fits, followed by "...".
std::string short_port_name(std::string_view name, float limit);
std::string short_port_name(std::string_view name, float limit,
                            const std::function<float(std::string_view)>& width);
void lane_channel_inline(App& app);
void lane_channel_rows(App& app);
void lane_channel_row(App& app, std::size_t lane);
void lane_channel_combo(App& app, std::size_t lane);
void channel_choices(std::uint8_t shown_channel, App& app, std::size_t lane);

// ---- Playback Control --------------------------------------------------------------------

void transport_controls(App& app);
void stash_queue_buttons(App& app, bool playing_stashed);
void tempo_slider(App& app);

// ---- Evolution Control -------------------------------------------------------------------

using LaneRows = std::array<std::size_t, 4>;
using NoteFilter = bool (*)(std::size_t i, std::size_t key);

void evolve_controls(App& app);
void evolution_grid(App& app);
void lane_count_choices(std::size_t& lanes);
void min_note_len_choices(std::size_t& min_note_len);
void key_scale_section(App& app);
void key_scale_row(std::size_t lane, bool active, LaneRows& keys, LaneRows& scales);
void key_choices(LaneRows& keys, std::size_t lane);
void scale_choices(LaneRows& scales, std::size_t lane);
void note_ranges_section(App& app);
void note_range_row(std::size_t lane, std::size_t lanes, const LaneRows& lane_key, LaneRows& mins, LaneRows& maxs);
void note_combo(std::size_t key, std::string_view label, std::string_view id, std::size_t& value, NoteFilter filter);
void note_choices(NoteFilter filter, std::size_t key, std::size_t& value);
bool note_at_or_below_key(std::size_t i, std::size_t key);
bool note_at_or_above_key(std::size_t i, std::size_t key);

}  // namespace cantovia
