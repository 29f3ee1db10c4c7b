// The menu bar (File, Help) and the status bar.
//
// Menu entries are selectables that leave the menu open; the entries that should close it
// ("Reset  ", "About") close it themselves.
//
// For tests, every clickable entry and every status bar item is recorded in the widget
// probe: menu buttons and entries under their labels, status bar items as "status:" and
// their text ("status:MIDI", "status:" + ICON_PLAY, ...; the separator as "status:|").
#include <imgui.h>

#include <string>
#include <string_view>

#include "gui/app.hpp"
#include "gui/icons.hpp"
#include "gui/widget_probe.hpp"
#include "gui/window.hpp"

namespace cantovia {

namespace {

// The width the toolkit's default separator takes in a row, the line in its middle.
constexpr float SEPARATOR_SPACING = 6.0f;

const std::string RESET_LABEL = std::string("Reset  ") + ICON_RESTART;
const std::string REFRESH_LABEL = std::string("Refresh Ports  ") + ICON_REFRESH;
const std::string RESET_HINT = "Shortcut: " + std::string(SHORTCUT_MODIFIER) + "+R";

// One entry of a drop-down menu; true when clicked in this frame.
bool menu_entry(const std::string& label) {
    const bool clicked = ImGui::Selectable(label.c_str(), false, ImGuiSelectableFlags_DontClosePopups);
    record_item(label);
    return clicked;
}

// A menu button of the menu bar; while its menu is open the menu's window is current.
bool menu_button(const char* label) {
    const bool open = ImGui::BeginMenu(label);
    if (!open) record_item(label);  // while open, the last item is the menu's window
    return open;
}

void status_label(std::string_view text) {
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    record_item(std::string("status:").append(text));
}

// A short vertical line across the row.
void vertical_separator() {
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float height = ImGui::GetFrameHeight();
    ImGui::Dummy(ImVec2(SEPARATOR_SPACING, height));
    record_item("status:|");
    const float x = top.x + SEPARATOR_SPACING * 0.5f;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(x, top.y), ImVec2(x, top.y + height),
                                        ImGui::GetColorU32(ImGuiCol_Separator));
}

}  // namespace

void App::menu_bar(Frame& frame) {
    if (ImGui::BeginMainMenuBar()) {
        menu_bar_buttons(frame);
        ImGui::EndMainMenuBar();
    }
}

void App::menu_bar_buttons(Frame& frame) {
    if (menu_button("File")) {
        file_menu(frame);
        ImGui::EndMenu();
    }
    if (menu_button("Help")) {
        help_menu(about_open);
        ImGui::EndMenu();
    }
}

void App::file_menu(Frame& frame) {
    const bool reset = menu_entry(RESET_LABEL);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", RESET_HINT.c_str());
    if (reset) {
        restart_engine();
        ImGui::CloseCurrentPopup();
    }

    if (menu_entry(REFRESH_LABEL)) {
        engine.send(Request::StopPlayback{});
        play = false;
        engine.send(Request::GetMidiOutputPorts{});
        engine.send(Request::UnsetMidiOutputPort{});
        selected_port.reset();
        ++engine.pending_acks;  // only UnsetMidiOutputPort is answered with Ack
    }

    if (menu_entry("Quit")) frame.request_close();
}

void App::help_menu(bool& about_open) {
    if (menu_entry("About")) {
        about_open = true;
        ImGui::CloseCurrentPopup();
    }
}

void App::status_bar(const std::optional<std::size_t>& selected_port, bool play, bool evolving) {
    ImGui::AlignTextToFramePadding();
    status_label(selected_port ? ICON_PORT_SELECTED : ICON_NO_PORT);
    ImGui::SameLine();
    status_label("MIDI");
    if (play) {
        ImGui::SameLine();
        vertical_separator();
        ImGui::SameLine();
        status_label(ICON_PLAY);
        ImGui::SameLine();
        status_label("Playing");
    }
    if (evolving) {
        // Right to left: the glyph at the right edge, "Evolving" to its left.
        const float right = ImGui::GetWindowContentRegionMax().x;
        const float icon_width = ImGui::CalcTextSize(ICON_START_EVOLVING).x;
        const float icon_x = right - icon_width;
        const float text_x = icon_x - ImGui::GetStyle().ItemSpacing.x - ImGui::CalcTextSize("Evolving").x;
        ImGui::SameLine(text_x);
        status_label("Evolving");
        ImGui::SameLine(icon_x);
        status_label(ICON_START_EVOLVING);
    }
}

}  // namespace cantovia
