// The contents of the About, MIDI CC Editor and Error windows (the windows themselves,
// their titles and frames are drawn by `App::layout`).
//
// For tests, the clickable items are recorded in the widget probe under their labels,
// the CC editor's items by row: "cc_lane_<i>" (the lane combo box, while it is closed),
// "Ln<k>" (a choice of the open combo box), "cc_control_<i>", "cc_min_<i>", "cc_max_<i>"
// and "cc_remove_<i>", the grid's scroll area as "cc_ranges_grid"; the About window's text boxes as "licenses_text" and "config_dump".
#include <imgui.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "debug.hpp"
#include "gui/app.hpp"
#include "gui/fonts.hpp"
#include "gui/icons.hpp"
#include "gui/widget_probe.hpp"

namespace cantovia {

namespace {

constexpr std::string_view VERSION = "0.4.0";
// The tempo at which the About window shows its "Debug" section.
constexpr std::uint32_t DEBUG_TEMPO = 583;

constexpr std::string_view MAKER_LINE = "\u00A9 2026 The Cantovia Authors";

constexpr std::string_view NO_WARRANTY[] = {
    "This software is provided \"as is\", without warranty of any",
    "kind, express or implied, including but not limited to the",
    "warranties of merchantability, fitness for a particular purpose",
    "and non-infringement. In no event shall the author be liable for",
    "any claim, damages or other liability arising from its use.",
};

constexpr std::string_view LICENSES = R"(Cantovia
© 2026 The Cantovia Authors

This software includes the following libraries and assets:

Dear ImGui 1.86 (MIT License)
    Copyright (c) 2014-2021 Omar Cornut
    https://github.com/ocornut/imgui

GLFW 3.3.8 (zlib License)
    Copyright (c) 2002-2006 Marcus Geelnard
    Copyright (c) 2006-2019 Camilla Löwy
    https://www.glfw.org/

alsa-lib 1.2.8 (GNU LGPL 2.1 or later)
    Copyright (c) 1998-2022 Jaroslav Kysela and others
    https://www.alsa-project.org/

stb_image 2.27 (public domain or MIT License)
    Copyright (c) 2017 Sean Barrett
    https://github.com/nothings/stb

Phosphor Icons 2.1.2 (MIT License)
    Copyright (c) 2020-2021 Phosphor Icons
    https://github.com/phosphor-icons/web

DejaVu Fonts 2.37 (Bitstream Vera License; DejaVu changes in the public domain)
    Copyright (c) 2003 by Bitstream, Inc. All Rights Reserved.
    Bitstream Vera is a trademark of Bitstream, Inc.
    https://dejavu-fonts.github.io/
)";

constexpr int TEXT_BOX_ROWS = 15;
constexpr float TEXT_BOX_MAX_HEIGHT = 300.0f;

constexpr float CC_GRID_MAX_HEIGHT = 250.0f;
const ImVec2 CC_GRID_CELL_PADDING{5.0f, 4.0f};  // 10 between columns, 8 between rows
constexpr float CC_LANE_WIDTH = 60.0f;
constexpr float CC_DRAG_WIDTH = 56.0f;
constexpr const char* CC_HEADERS[] = {"Lane", "CC #", "Min Val", "Max Val", ""};

constexpr float ERROR_MIN_WIDTH = 300.0f;
constexpr ImU32 ERROR_COLOR = IM_COL32(200, 50, 50, 255);

constexpr const char* EDITOR_LABEL = "Randomizable MIDI CC Messages";
const std::string ADD_LABEL = std::string(ICON_ADD) + "  Add CC Range";
const std::string CANCEL_LABEL = "    Cancel    ";
const std::string APPLY_LABEL = std::string("    Apply  ") + ICON_RESTART + "    ";
const std::string OK_LABEL = "    OK    ";

// An empty gap of `height` below the previous item (on top of the usual item spacing).
void space(float height) { ImGui::Dummy(ImVec2(0.0f, std::max(0.0f, height - ImGui::GetStyle().ItemSpacing.y))); }

float button_width(std::string_view label) {
    return ImGui::CalcTextSize(label.data(), label.data() + label.size()).x + 2.0f * ImGui::GetStyle().FramePadding.x;
}

// Moves the cursor so that an item `width` wide is centred in the available width.
void center_next(float width) {
    const float avail = ImGui::GetContentRegionAvail().x;
    if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) * 0.5f);
}

void centered_text(std::string_view text) {
    center_next(ImGui::CalcTextSize(text.data(), text.data() + text.size()).x);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

bool button(const std::string& label) {
    const bool clicked = ImGui::Button(label.c_str());
    record_item(label);
    return clicked;
}

// Height of a text box as wide as the available width: at least `TEXT_BOX_ROWS` rows,
// growing with its (wrapped) text, at most `TEXT_BOX_MAX_HEIGHT` (it scrolls beyond).
float text_box_height(std::string_view text, float wrap_width) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float text_height = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, wrap_width).y;
    const float rows_height = static_cast<float>(TEXT_BOX_ROWS) * ImGui::GetTextLineHeight();
    return std::min(TEXT_BOX_MAX_HEIGHT, std::max(rows_height, text_height) + 2.0f * style.FramePadding.y);
}

// ---- About -----------------------------------------------------------------------------

void about_header() {
    space(20.0f);
    ImGui::PushFont(heading_font());
    centered_text("Cantovia " + std::string(VERSION));
    ImGui::PopFont();
    space(10.0f);
    centered_text("Evolutionary Generative MIDI Sequencer");
    space(5.0f);
    centered_text(MAKER_LINE);
    space(20.0f);
}

// The fixed licence text in a framed box that can be scrolled but not focused or edited.
void licenses_text() {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float width = ImGui::GetContentRegionAvail().x;
    const float wrap = width - 2.0f * style.FramePadding.x - style.ScrollbarSize;
    const float height = text_box_height(LICENSES, wrap);
    if (ImGui::BeginChildFrame(ImGui::GetID("licenses_text"), ImVec2(width, height),
                               ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoNavInputs)) {
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted(LICENSES.data(), LICENSES.data() + LICENSES.size());
        ImGui::PopTextWrapPos();
    }
    ImGui::EndChildFrame();
    record_item("licenses_text");
}

// The running configuration's multi-line debug form, rebuilt every frame; it can be
// selected and copied but not changed.
void config_dump(const std::shared_ptr<const orvel::Config>& config) {
    std::string text = config ? orvel::debug_pretty(orvel::fmt_debug(*config)) : std::string();
    const float height = text_box_height(text, -1.0f);
    ImGui::InputTextMultiline("##config_dump", text.data(), text.size() + 1, ImVec2(-FLT_MIN, height),
                              ImGuiInputTextFlags_ReadOnly);
    record_item("config_dump");
}

// ---- MIDI CC Editor --------------------------------------------------------------------

// The choices of one lane combo box; picking one makes it `shown` (counted from 1).
void cc_lane_choices(std::size_t lanes, std::size_t& shown) {
    for (std::size_t k = 1; k <= lanes; ++k) {
        const std::string label = "Ln" + std::to_string(k);
        if (ImGui::Selectable(label.c_str(), shown == k)) shown = k;
        record_item(label);
    }
}

bool cc_value(const char* name, std::size_t row, std::uint8_t& value) {
    static constexpr std::uint8_t lo = 0;
    static constexpr std::uint8_t hi = 127;
    const std::string id = std::string(name) + std::to_string(row);
    ImGui::SetNextItemWidth(CC_DRAG_WIDTH);
    const bool changed = ImGui::DragScalar(("##" + id).c_str(), ImGuiDataType_U8, &value, 1.0f, &lo, &hi, "%u",
                                           ImGuiSliderFlags_AlwaysClamp);
    record_item(id);
    return changed;
}

// Width and height the grid takes with all its rows, so the window can be sized to it.
ImVec2 cc_grid_size(std::size_t rows) {
    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::PushFont(strong_font());
    float widths[5] = {CC_LANE_WIDTH, CC_DRAG_WIDTH, CC_DRAG_WIDTH, CC_DRAG_WIDTH, button_width(ICON_REMOVE)};
    for (int c = 0; c < 5; ++c) widths[c] = std::max(widths[c], ImGui::CalcTextSize(CC_HEADERS[c]).x);
    const float header_height = ImGui::GetTextLineHeight();
    ImGui::PopFont();
    float width = 0.0f;
    for (float w : widths) width += w + 2.0f * CC_GRID_CELL_PADDING.x;
    const float row_height = ImGui::GetFrameHeight() + 2.0f * CC_GRID_CELL_PADDING.y;
    const float height = header_height + 2.0f * CC_GRID_CELL_PADDING.y + static_cast<float>(rows) * row_height;
    // Room for the vertical scroll bar once the grid scrolls.
    if (height > CC_GRID_MAX_HEIGHT) width += style.ScrollbarSize;
    return ImVec2(width, std::min(height, CC_GRID_MAX_HEIGHT));
}

void cc_ranges_grid(std::size_t lanes, std::vector<CcRange>& cc_ranges_edit) {
    lanes = std::max<std::size_t>(lanes, 1);
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, CC_GRID_CELL_PADDING);
    if (ImGui::BeginTable("cc_ranges_grid", 5, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
        ImGui::TableNextRow();
        ImGui::PushFont(strong_font());
        for (const char* header : CC_HEADERS) {
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(header);
        }
        ImGui::PopFont();

        std::optional<std::size_t> removed;
        for (std::size_t i = 0; i < cc_ranges_edit.size(); ++i) {
            CcRange& entry = cc_ranges_edit[i];
            ImGui::PushID(static_cast<int>(i));
            ImGui::TableNextRow();

            ImGui::TableNextColumn();
            const std::string id = "cc_lane_" + std::to_string(i);
            std::size_t shown = entry.lane % lanes + 1;
            const std::string preview = "Ln" + std::to_string(shown);
            ImGui::SetNextItemWidth(CC_LANE_WIDTH);
            if (ImGui::BeginCombo(("##" + id).c_str(), preview.c_str())) {
                cc_lane_choices(lanes, shown);
                ImGui::EndCombo();
            } else {
                record_item(id);
            }
            // Also brings a lane beyond the lane count into range.
            entry.lane = static_cast<std::uint8_t>(shown - 1);

            ImGui::TableNextColumn();
            cc_value("cc_control_", i, entry.control);
            ImGui::TableNextColumn();
            cc_value("cc_min_", i, entry.min);
            ImGui::TableNextColumn();
            cc_value("cc_max_", i, entry.max);

            ImGui::TableNextColumn();
            if (ImGui::Button(ICON_REMOVE)) removed = i;
            record_item("cc_remove_" + std::to_string(i));
            ImGui::PopID();
        }
        ImGui::EndTable();
        if (removed) cc_ranges_edit.erase(cc_ranges_edit.begin() + static_cast<std::ptrdiff_t>(*removed));
    }
    ImGui::PopStyleVar();
}

}  // namespace

std::vector<CcRange> commit_cc_ranges(const std::vector<CcRange>& edited) {
    std::vector<CcRange> committed = edited;
    for (CcRange& r : committed) {
        if (r.min > r.max) std::swap(r.min, r.max);
    }
    return committed;
}

void App::about_window_body(const std::shared_ptr<const orvel::Config>& config, float bpm) {
    about_header();
    ImGui::Separator();
    space(10.0f);
    for (std::string_view line : NO_WARRANTY) ImGui::TextUnformatted(line.data(), line.data() + line.size());
    space(10.0f);

    const bool licenses_open = ImGui::CollapsingHeader("Licenses");
    record_item("Licenses");
    if (licenses_open) {
        space(5.0f);
        licenses_text();
    }

    if (tempo_from_bpm(bpm) == DEBUG_TEMPO) {
        const bool debug_open = ImGui::CollapsingHeader("Debug");
        record_item("Debug");
        if (debug_open) {
            space(5.0f);
            config_dump(config);
        }
    }
}

void App::cc_editor_body(std::size_t lanes, std::vector<CcRange>& cc_ranges_edit, bool& cancel, bool& apply) {
    space(5.0f);
    ImGui::TextUnformatted(EDITOR_LABEL);
    space(10.0f);

    float grid_width = 0.0f;
    if (!cc_ranges_edit.empty()) {
        // Sized to the grid: a window fitted to its content would otherwise squeeze it.
        const ImVec2 grid = cc_grid_size(cc_ranges_edit.size());
        grid_width = grid.x;
        if (ImGui::BeginChild("cc_ranges_scroll", grid)) {
            cc_ranges_grid(lanes, cc_ranges_edit);
        }
        ImGui::EndChild();
        record_item("cc_ranges_grid");
    }

    space(10.0f);
    if (button(ADD_LABEL)) cc_ranges_edit.push_back(CcRange{});

    space(10.0f);
    ImGui::Separator();
    space(10.0f);

    cancel = button(CANCEL_LABEL);
    // The rest of the row from the right: Apply at its right edge, never over Cancel.
    const float after_cancel = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x + ImGui::GetStyle().ItemSpacing.x;
    const float apply_x = ImGui::GetWindowContentRegionMax().x - button_width(APPLY_LABEL);
    ImGui::SameLine(std::max(apply_x, after_cancel));
    apply = button(APPLY_LABEL);

    // The window grows (from the next frame) when rows are added and no longer fit; a
    // size the user gave it that fits stays.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float content_width = std::max({ImGui::CalcTextSize(EDITOR_LABEL).x, grid_width, button_width(ADD_LABEL),
                                          button_width(CANCEL_LABEL) + style.ItemSpacing.x + button_width(APPLY_LABEL)});
    const ImVec2 needed(content_width + 2.0f * style.WindowPadding.x,
                        ImGui::GetCursorPosY() - style.ItemSpacing.y + style.WindowPadding.y);
    const ImVec2 size = ImGui::GetWindowSize();
    if (needed.x > size.x + 0.5f || needed.y > size.y + 0.5f)
        ImGui::SetWindowSize(ImVec2(std::max(size.x, needed.x), std::max(size.y, needed.y)));
}

void App::error_window_body(std::optional<std::string>& error_text) {
    ImGui::Dummy(ImVec2(ERROR_MIN_WIDTH, std::max(0.0f, 10.0f - ImGui::GetStyle().ItemSpacing.y)));
    ImGui::PushStyleColor(ImGuiCol_Text, ERROR_COLOR);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(error_text ? error_text->c_str() : "");
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    space(10.0f);
    ImGui::Separator();
    space(10.0f);
    center_next(button_width(OK_LABEL));
    if (button(OK_LABEL)) error_text.reset();
}

}  // namespace cantovia
