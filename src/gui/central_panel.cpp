// The central panel's scroll area and its first two sections: MIDI Configuration (port,
// clock, lane channels) and Playback Control (play/stop, status, stash/queue, tempo).
#include <imgui.h>

#include <algorithm>
#include <string>

#include "gui/icons.hpp"
#include "gui/panels.hpp"
#include "gui/widget_probe.hpp"

namespace cantovia {

namespace {

constexpr float ITEM_SPACING_Y = 10.0f;
constexpr float PORT_COMBO_SHARE = 0.78f;
constexpr float LANE_COMBO_WIDTH = 60.0f;
constexpr float LANE_GAP = 3.0f;

std::string lane_label(std::size_t lane) { return "Ln" + std::to_string(lane + 1) + ":"; }

}  // namespace

// ---- Central panel -------------------------------------------------------------------------

void App::central_panel() {
    // The child window takes all the remaining space (a size of 0 means fill) and scrolls, so the
    // three sections scroll together inside the central panel.
    ImGui::BeginChild("central_scroll", ImVec2(0.0f, 0.0f), false);
    // Only the vertical item spacing is widened for every section; the horizontal spacing keeps
    // the style's value. This push must stay paired with the PopStyleVar before EndChild.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, ITEM_SPACING_Y));
    section_frame([this] { midi_config_section(); });
    section_frame([this] { playback_section(); });
    section_frame([this] { evolution_section(); });
    ImGui::PopStyleVar();
    ImGui::EndChild();
}

// ---- MIDI Configuration --------------------------------------------------------------------

void App::midi_config_section() {
    section_header(ICON_MIDI_CONFIGURATION, "MIDI Configuration");
    // The narrow flag changes two things: the grid's label gap (10 instead of 40) and the lane
    // layout, which becomes one row per lane instead of all four lanes on one line.
    const bool narrow = ImGui::GetContentRegionAvail().x < NARROW_WIDTH;
    midi_config_grid(*this, narrow);
}

void midi_config_grid(App& app, bool narrow) {
    Grid grid("midi_config_grid", {"Output Port:", "Clock Sync:", "Lane to MIDI Channel Mapping:"},
              narrow ? 10.0f : 40.0f);

    grid.row("Output Port:");
    const float width = PORT_COMBO_SHARE * ImGui::GetContentRegionAvail().x;
    // This guards the index. If the port list has shrunk below the stored selection, the preview
    // shows "None" instead of reading past the end of the list.
    const bool listed = app.selected_port && *app.selected_port < app.midi_ports.size();
    const std::string preview = listed ? short_port_name(app.midi_ports[*app.selected_port], width) : "None";
    combo("output_port", width, preview, [&] { port_picker(app); });

    grid.row("Clock Sync:");
    // Checkbox writes send_midi_clock in place and returns true only on the frame of the click.
    // Only then is the request sent, and each sent request that expects an acknowledgement raises
    // pending_acks by one.
    if (ImGui::Checkbox("Send MIDI Clock", &app.send_midi_clock)) {
        app.engine.send(Request::SetSendMidiClock{app.send_midi_clock});
        ++app.engine.pending_acks;
    }
    record_item("Send MIDI Clock");

    grid.row("Lane to MIDI Channel Mapping:");
    ImGui::BeginGroup();
    if (narrow) {
        lane_channel_rows(app);
    } else {
        lane_channel_inline(app);
    }
    ImGui::EndGroup();
}

// This overload measures text with the current ImGui font. The overload below takes any width
// function, so the shortening can be tried without a font.
std::string short_port_name(std::string_view name, float limit) {
    ImFont* font = ImGui::GetFont();
    return short_port_name(name, limit, [font](std::string_view text) { return text_width(text, font); });
}

std::string short_port_name(std::string_view name, float limit, const std::function<float(std::string_view)>& width) {
    // Names that fit are returned whole. Otherwise the cut point is halved until the prefix fits.
    // For example, for a 40-byte name the prefixes tried are 20, then 10, then 5 bytes, and the
    // first one that fits gets "..." appended. If the cut reaches 0, only "..." is returned.
    if (width(name) <= limit) return std::string(name);
    // A byte of the form 10xxxxxx continues a UTF-8 character. Stepping back over such bytes makes
    // the cut land on the start of a character, so no character is split.
    const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80; };
    std::size_t k = name.size();
    do {
        k /= 2;
        while (k > 0 && continuation(k)) --k;
    } while (k > 0 && width(name.substr(0, k)) > limit);
    return std::string(name.substr(0, k)) + "...";
}

void port_picker(App& app) {
    for (std::size_t i = 0; i < app.midi_ports.size(); ++i) {
        // The index is used as the ID, so two ports with the same name still count as separate
        // choices.
        ImGui::PushID(static_cast<int>(i));
        if (choice(app.midi_ports[i], app.selected_port == i)) {
            app.selected_port = i;
            app.engine.send(Request::SetMidiOutputPort{app.midi_ports[i]});
            ++app.engine.pending_acks;
        }
        ImGui::PopID();
    }
}

// A lane's label sits as close to its picker as a widget's own label, so that the four lanes
// fit beside the mapping label down to the window's smallest width.
void lane_channel_inline(App& app) {
    // All four lanes are always drawn. Lanes at or beyond app.lanes appear as disabled buttons, so
    // the layout width does not change with the lane count.
    for (std::size_t lane = 0; lane < 4; ++lane) {
        if (lane > 0) ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        label(lane_label(lane));
        ImGui::SameLine(0.0f, ImGui::GetStyle().ItemInnerSpacing.x);
        lane_channel_combo(app, lane);
        // A zero-spacing SameLine followed by a LANE_GAP-wide Dummy replaces the wider item
        // spacing between lanes. The gap is also added after the last lane.
        ImGui::SameLine(0.0f, 0.0f);
        ImGui::Dummy(ImVec2(LANE_GAP, 0.0f));
    }
}

void lane_channel_rows(App& app) {
    for (std::size_t lane = 0; lane < 4; ++lane) lane_channel_row(app, lane);
}

void lane_channel_row(App& app, std::size_t lane) {
    ImGui::AlignTextToFramePadding();
    label(lane_label(lane));
    ImGui::SameLine(0.0f, ImGui::GetStyle().ItemInnerSpacing.x);
    lane_channel_combo(app, lane);
}

void lane_channel_combo(App& app, std::size_t lane) {
    const std::string id = "lane_" + std::to_string(lane);
    // An inactive lane gets a disabled button showing the inactive icon under the same id. It is
    // still recorded, so tests find an item for every lane.
    if (lane < app.lanes) {
        // Channels are stored counted from 0 and shown counted from 1: a stored 9 is shown as
        // "Ch10".
        const auto shown = static_cast<std::uint8_t>(app.lane_channel[lane] + 1);
        combo(id, LANE_COMBO_WIDTH, "Ch" + std::to_string(shown), [&] { channel_choices(shown, app, lane); });
        return;
    }
    ImGui::BeginDisabled();
    ImGui::Button((std::string(ICON_INACTIVE_LANE) + "##" + id).c_str(), ImVec2(LANE_COMBO_WIDTH, 0.0f));
    ImGui::EndDisabled();
    record_item(id);
}

void channel_choices(std::uint8_t shown_channel, App& app, std::size_t lane) {
    for (int c = 1; c <= 16; ++c) {
        if (choice("Ch" + std::to_string(c), c == shown_channel)) {
            // Picking a channel resends the whole map. send_chan_map sends four InsertChanMap
            // requests and adds four pending acknowledgements, not only the lane that changed.
            app.lane_channel[lane] = static_cast<std::uint8_t>(c - 1);
            app.send_chan_map();
        }
    }
}

// ---- Playback Control ----------------------------------------------------------------------

void App::playback_section() {
    section_header(ICON_PLAYBACK_CONTROL, "Playback Control");
    transport_controls(*this);
    add_space(3.0f);
    horizontal_separator();
    add_space(3.0f);
    tempo_slider(*this);
}

void transport_controls(App& app) {
    const std::string play_label = app.play ? std::string(ICON_STOP) + "  Stop" : std::string(ICON_PLAY) + "  Play";
    const bool port = app.selected_port.has_value();
    // Without a selected port the button is disabled and cannot report a click, so Play can only
    // be sent once a port exists.
    ImGui::BeginDisabled(!port);
    const bool clicked = row_button(play_label, ImVec2(100.0f, 32.0f));
    ImGui::EndDisabled();
    hover_text(port ? "Shortcut: Space" : "Select a MIDI port first");
    if (clicked) {
        // The play flag flips as soon as the request is sent; it does not wait for any reply from
        // the engine.
        if (app.play) {
            app.engine.send(Request::StopPlayback{});
            app.play = false;
        } else {
            app.engine.send(Request::LoopClips{ClipSelector::BestClip});
            app.play = true;
        }
    }

    ImGui::SameLine();
    vertical_separator();
    ImGui::SameLine();

    bool playing_stashed = false;
    // Three cases are told apart. A clip with a generation number is an evolved clip, one without
    // a number is the stashed clip, and playing with no clip yet shows a spinner.
    if (app.now_playing && app.now_playing->generation) {
        colored_label(warning_text_color(), "Playing Clip #" + std::to_string(*app.now_playing->generation));
    } else if (app.now_playing) {
        colored_label(strong_text_color(), "Playing Stashed Clip");
        playing_stashed = true;
    } else if (app.play) {
        spinner("playback_spinner");
    } else {
        colored_label(weak_text_color(), "Press Space to play");
    }

    ImGui::SameLine();
    stash_queue_buttons(app, playing_stashed);
}

void stash_queue_buttons(App& app, bool playing_stashed) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const std::string queue_label = std::string(ICON_QUEUE) + "  Queue";
    std::string stash_label = std::string(ICON_STASH) + "  Stash";
    if (app.stashed_generation) stash_label += " (#" + std::to_string(*app.stashed_generation) + ")";

    // Right to left: Queue at the right edge, Stash to its left.
    const float queue_w = ImGui::CalcTextSize(queue_label.c_str()).x + style.FramePadding.x * 2;
    const float stash_w = ImGui::CalcTextSize(stash_label.c_str()).x + style.FramePadding.x * 2;
    const float left = ImGui::GetCursorScreenPos().x;
    const float right = left + ImGui::GetContentRegionAvail().x;
    // Stash is clamped to the cursor so it never starts left of the row. For example, with 200
    // available, Queue 80 wide, spacing 8 and Stash 150 wide, right minus 238 lies left of the
    // cursor, so Stash starts at the cursor.
    const float stash_x = std::max(left, right - queue_w - style.ItemSpacing.x - stash_w);
    const float y = ImGui::GetCursorScreenPos().y;

    ImGui::SetCursorScreenPos(ImVec2(stash_x, y));
    // Stashing is refused while the stashed clip itself plays, since there is no new clip to save.
    const bool stash_enabled = app.play && !playing_stashed;
    ImGui::BeginDisabled(!stash_enabled);
    const bool stash = inline_button(stash_label);
    ImGui::EndDisabled();
    hover_text(stash_enabled ? "Save currently playing clip (" + std::string(SHORTCUT_MODIFIER) + "+S)"
                             : std::string("Waiting for clip"));
    // The button only asks the engine for its current clip; stashed_clip is not changed here.
    if (stash) app.engine.send(Request::GetCurrentClip{});

    ImGui::SameLine();
    // Queue goes to the right edge unless that would overlap Stash; in that case it follows Stash
    // directly.
    ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetCursorScreenPos().x, right - queue_w), y));
    // Queuing is allowed once per stashed clip. stash_queued stays true until something clears it,
    // for example start_engine.
    const bool queue_enabled = app.stashed_clip && !app.stash_queued;
    ImGui::BeginDisabled(!queue_enabled);
    const bool queue = inline_button(queue_label);
    ImGui::EndDisabled();
    hover_text(queue_enabled        ? "Queue stashed clip to play next (" + std::string(SHORTCUT_MODIFIER) + "+Q)"
               : app.stash_queued ? std::string("Clip already queued")
                                  : std::string("Stash a clip first"));
    if (queue) {
        app.engine.send(Request::LoopNext{app.stashed_clip});
        ++app.engine.pending_acks;
        app.stash_queued = true;
    }
}

void tempo_slider(App& app) {
    Grid grid("tempo_grid", {"Tempo:"}, 40.0f);
    grid.row("Tempo:");
    ImGui::SetNextItemWidth(slider_width("BPM"));
    // The slider runs from 20 to 960 BPM. tempo_from_bpm truncates the value, so 120.7 is sent as
    // 120.
    if (range_slider("BPM", app.bpm, 20.0f, 960.0f, "%.1f")) {
        app.engine.send(Request::SetBpm{tempo_from_bpm(app.bpm)});
        ++app.engine.pending_acks;
    }
    // The item is recorded as "tempo", not under the slider's "BPM" label.
    record_item("tempo");
}

}  // namespace cantovia
