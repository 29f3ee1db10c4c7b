// Layout helpers shared by the sections of the central panel.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <string>

#include "gui/fonts.hpp"
#include "gui/panels.hpp"
#include "gui/widget_probe.hpp"

namespace cantovia {

namespace {

// The inset between the frame's edge and its content on the left, top and right, and the extra
// height added below the content's bottom.
constexpr float FRAME_MARGIN = 9.0f;
constexpr float FRAME_ROUNDING = 5.0f;
constexpr float HEADER_SPACE = 3.0f;
constexpr float BUTTON_ROUNDING = 4.0f;
// The upper bound `slider_width` clamps to, however wide the row is.
constexpr float MAX_SLIDER_WIDTH = 300.0f;

// Weighted brightness of the window background. For example, a grey of 0.06 in each channel gives
// 0.06, which is below 0.5, so the theme counts as dark.
bool dark_theme() {
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    return 0.299f * bg.x + 0.587f * bg.y + 0.114f * bg.z < 0.5f;
}

}  // namespace

float text_width(std::string_view text, ImFont* font) {
    // A null font falls back to the current ImGui font.
    if (font == nullptr) font = ImGui::GetFont();
    // A wrap width of 0 means no wrapping, so the result is the width of a single line.
    return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
}

// Worked example: a cursor x of 100 with 400 available gives `right` = 500. The content starts at
// 109 and sees its available width end at 491.
void section_frame(const std::function<void()>& content) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImDrawList* draw_list = window->DrawList;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float right = start.x + ImGui::GetContentRegionAvail().x;

    // The content goes in front, the frame is drawn behind it once its height is known.
    ImDrawListSplitter splitter;
    splitter.Split(draw_list, 2);
    splitter.SetCurrentChannel(draw_list, 1);

    // The inner right edge: what the content sees as the end of the available width.
    const float content_max_x = window->ContentRegionRect.Max.x;
    const float work_max_x = window->WorkRect.Max.x;
    // Both rects are narrowed so that widgets inside which fill the available width stop
    // FRAME_MARGIN short of the frame's right edge.
    window->ContentRegionRect.Max.x = right - FRAME_MARGIN;
    window->WorkRect.Max.x = right - FRAME_MARGIN;

    ImGui::SetCursorScreenPos(ImVec2(start.x + FRAME_MARGIN, start.y + FRAME_MARGIN));
    ImGui::BeginGroup();
    content();
    ImGui::EndGroup();
    // The group's rect covers all the content, so `bottom` lies one margin below the lowest item.
    const float bottom = ImGui::GetItemRectMax().y + FRAME_MARGIN;

    // These are restored before the Dummy below, so the outer layout sees its own full width
    // again.
    window->ContentRegionRect.Max.x = content_max_x;
    window->WorkRect.Max.x = work_max_x;

    splitter.SetCurrentChannel(draw_list, 0);
    const ImVec2 max(right, bottom);
    draw_list->AddRectFilled(start, max, ImGui::GetColorU32(extreme_bg_color()), FRAME_ROUNDING);
    draw_list->AddRect(start, max, ImGui::GetColorU32(ImGuiCol_Border), FRAME_ROUNDING, 0, 1.0f);
    // Channel 0, which holds the frame, is merged beneath channel 1, which holds the content drawn
    // earlier.
    splitter.Merge(draw_list);

    // The frame as one item in the outer layout.
    ImGui::SetCursorScreenPos(start);
    // Returning to `start` and adding one Dummy of the whole frame's size makes the outer layout
    // advance past the frame exactly once. A nested frame splits the same draw list again inside
    // `content`.
    ImGui::Dummy(ImVec2(right - start.x, bottom - start.y));
}

// A Dummy reserves the icon, the gap and the title at the taller font's height. Each text is then
// centred vertically in it: an icon of 16 and a title of 14 give a height of 16 and a title offset
// of 1.
void section_header(const char* icon, std::string_view title) {
    ImFont* icon_f = icon_font();
    ImFont* title_f = strong_font();
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    const float icon_w = text_width(icon, icon_f);
    const float title_w = text_width(title, title_f);
    const float height = std::max(icon_f->FontSize, title_f->FontSize);

    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(icon_w + gap + title_w, height));
    // Called right after the Dummy, so the recorded rect is the whole header.
    record_item(title);
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    const ImU32 color = ImGui::GetColorU32(ImGuiCol_Text);
    draw_list->AddText(icon_f, icon_f->FontSize, ImVec2(pos.x, pos.y + (height - icon_f->FontSize) * 0.5f), color,
                       icon);
    draw_list->AddText(title_f, title_f->FontSize,
                       ImVec2(pos.x + icon_w + gap, pos.y + (height - title_f->FontSize) * 0.5f), color,
                       title.data(), title.data() + title.size());
    add_space(HEADER_SPACE);
}

// Moves the cursor only: the space does not count as content of an enclosing group.
void add_space(float height) { ImGui::GetCurrentWindow()->DC.CursorPos.y += height; }

void horizontal_separator() {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    // The Dummy reserves the row, and the line is drawn half a point down so it falls in the
    // middle of that 1-point row.
    ImGui::Dummy(ImVec2(width, 1.0f));
    ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x, pos.y + 0.5f), ImVec2(pos.x + width, pos.y + 0.5f),
                                        ImGui::GetColorU32(ImGuiCol_Separator));
}

void vertical_separator() { ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical); }

void spinner(std::string_view probe_label) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImGuiStyle& style = ImGui::GetStyle();
    const float size = ImGui::GetFrameHeight();
    // Centred on the row like a framed widget of the same height.
    ImVec2 pos = window->DC.CursorPos;
    // A taller item earlier on the row raises its text baseline offset, and this moves the spinner
    // down by the same amount minus the padding; for example an offset of 7 with a padding of 3
    // gives 4. The `max` keeps it from moving up.
    pos.y += std::max(0.0f, window->DC.CurrLineTextBaseOffset - style.FramePadding.y);
    const ImRect bb(pos, ImVec2(pos.x + size, pos.y + size));
    ImGui::ItemSize(ImVec2(size, size), style.FramePadding.y);
    // When ItemAdd returns false because the item is clipped, nothing is drawn or recorded.
    if (!ImGui::ItemAdd(bb, ImGui::GetID(probe_label.data(), probe_label.data() + probe_label.size()))) return;
    record_item(probe_label);

    const float radius = size * 0.5f - 2.0f;
    const ImVec2 center((bb.Min.x + bb.Max.x) * 0.5f, (bb.Min.y + bb.Max.y) * 0.5f);
    const float turn = static_cast<float>(ImGui::GetTime()) * 6.0f;  // radians per second
    ImDrawList* draw_list = window->DrawList;
    // A three-quarter arc whose starting angle grows with time, so it turns at 6 radians per
    // second, 2 points inside the square.
    draw_list->PathArcTo(center, radius, turn, turn + IM_PI * 1.5f, 24);
    draw_list->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
}

void hover_text(std::string_view text) {
    if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::EndTooltip();
    // The string is built only while probing. The "tooltip: " prefix keeps it apart from the
    // item's own label.
    if (item_probe_enabled()) record_item(std::string("tooltip: ").append(text));
}

ImVec4 warning_text_color() { return dark_theme() ? ImVec4(1.0f, 0.56f, 0.0f, 1.0f) : ImVec4(1.0f, 0.39f, 0.0f, 1.0f); }

ImVec4 strong_text_color() { return dark_theme() ? ImVec4(1.0f, 1.0f, 1.0f, 1.0f) : ImVec4(0.0f, 0.0f, 0.0f, 1.0f); }

// The theme already names this colour, so no dark or light check is needed.
ImVec4 weak_text_color() { return ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]; }

ImVec4 extreme_bg_color() {
    return dark_theme() ? ImVec4(0.04f, 0.04f, 0.04f, 1.0f) : ImVec4(1.0f, 1.0f, 1.0f, 1.0f);
}

void label(std::string_view text) {
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    record_item(text);
}

void colored_label(const ImVec4& color, std::string_view text) {
    ImGui::PushStyleColor(ImGuiCol_Text, color);
    label(text);
    ImGui::PopStyleColor();
}

bool choice(const std::string& text, bool selected) {
    const bool clicked = ImGui::Selectable(text.c_str(), selected);
    // Marks the current entry as the one the opened list focuses on first.
    if (selected) ImGui::SetItemDefaultFocus();
    record_item(text);
    return clicked;
}

float slider_width(const char* suffix) {
    const float rest =
        ImGui::GetContentRegionAvail().x - ImGui::CalcTextSize(suffix).x - ImGui::GetStyle().ItemInnerSpacing.x;
    // Example: 500 available, a suffix of 40 and a spacing of 4 give 456, which is capped to 300.
    // A row too narrow for the suffix goes negative and is raised to 1.
    return std::clamp(rest, 1.0f, MAX_SLIDER_WIDTH);
}

bool range_slider(const char* id, float& value, float lo, float hi, const char* format) {
    const float before = value;
    // NoRoundToFormat keeps the unrounded value, and AlwaysClamp also clamps numbers typed after a
    // Ctrl+click.
    if (!ImGui::SliderFloat(id, &value, lo, hi, format,
                            ImGuiSliderFlags_NoRoundToFormat | ImGuiSliderFlags_AlwaysClamp)) {
        return false;
    }
    if (!(value >= lo && value <= hi)) value = before;  // NaN passes the clamp
    // An edit that lands on the same value reports no change.
    return value != before;
}

bool row_button(std::string_view text, ImVec2 min_size) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const std::string id(text);
    // `true` hides any "##" suffix, so only the visible text sets the width.
    const float width = std::max(min_size.x, ImGui::CalcTextSize(id.c_str(), nullptr, true).x + style.FramePadding.x * 2);
    // Example: a minimum height of 32 with a 13-point font gives a padding of 9.5, and the frame
    // is 13 + 2 × 9.5 = 32 tall. A height of 0 is passed to ButtonEx, so the height follows from
    // this padding.
    const float pad_y = std::max(style.FramePadding.y, (min_size.y - ImGui::GetFontSize()) * 0.5f);
    // The padding sets the row's text baseline, so later items line up on the button's middle.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(style.FramePadding.x, pad_y));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, BUTTON_ROUNDING);
    const bool clicked = ImGui::ButtonEx(id.c_str(), ImVec2(width, 0.0f));
    ImGui::PopStyleVar(2);
    record_item(text);
    return clicked;
}

bool inline_button(std::string_view text) {
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, BUTTON_ROUNDING);
    // AlignTextBaseLine moves the button down to the baseline a taller `row_button` set for the
    // row.
    const bool clicked = ImGui::ButtonEx(std::string(text).c_str(), ImVec2(0, 0), ImGuiButtonFlags_AlignTextBaseLine);
    ImGui::PopStyleVar();
    record_item(text);
    return clicked;
}

Grid::Grid(const char* id, std::initializer_list<std::string_view> labels, float column_spacing, float row_spacing)
    : outer_spacing_(ImGui::GetStyle().ItemSpacing.y), row_spacing_(row_spacing) {
    float first_column = 0.0f;
    for (std::string_view l : labels) first_column = std::max(first_column, text_width(l, ImGui::GetFont()));
    // Taken from the cursor at construction and floored to a whole pixel, so every row's controls
    // start at the same x.
    column_x_ = IM_FLOOR(ImGui::GetCursorScreenPos().x + first_column + column_spacing);
    ImGui::PushID(id);
    // The pushes and the group are undone in reverse order by the destructor, so a Grid must live
    // in a scope that ends before its enclosing widgets do.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, row_spacing));
    ImGui::BeginGroup();
}

Grid::~Grid() {
    ImGui::EndGroup();
    ImGui::PopStyleVar();
    ImGui::PopID();
    // The grid's last row was spaced by the row spacing; what follows gets the outer one.
    add_space(outer_spacing_ - row_spacing_);
}

void Grid::row(std::string_view text) {
    // Lowers the label to the baseline of framed widgets, so the label and the controls on its row
    // line up.
    ImGui::AlignTextToFramePadding();
    label(text);
    ImGui::SameLine();
    // Keeps the row's y and jumps to the second column, whatever width the label had.
    ImGui::SetCursorScreenPos(ImVec2(column_x_, ImGui::GetCursorScreenPos().y));
}

}  // namespace cantovia
