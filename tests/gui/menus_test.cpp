// The menu bar, the status bar and the three dialog windows, clicked headless through
// ImGui's real input path with the test playing the engine.
#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "debug.hpp"
#include "gui/app.hpp"
#include "gui/app_fixture.hpp"
#include "gui/icons.hpp"
#include "gui/imgui_harness.hpp"
#include "gui/widget_probe.hpp"

namespace cantovia {
namespace {

using gui_test::CapturedLink;
using gui_test::ImGuiHarness;

// Buttons are found by their full drawn label, so the padding spaces and icon glyphs are part of
// what is matched; any change to a label's text in the App must be mirrored here.
const std::string RESET = std::string("Reset  ") + ICON_RESTART;
const std::string REFRESH = std::string("Refresh Ports  ") + ICON_REFRESH;
const std::string APPLY = std::string("    Apply  ") + ICON_RESTART + "    ";
const std::string CANCEL = "    Cancel    ";
const std::string ADD = std::string(ICON_ADD) + "  Add CC Range";
const std::string CC_EDITOR_TITLE = std::string(ICON_CC_EDITOR) + "  MIDI CC Editor";

// Status bar items are recorded under a "status:" prefix, which keeps a word such as "Playing"
// apart from a button or text with the same label elsewhere in the window.
std::string status(std::string_view text) { return "status:" + std::string(text); }
// True when the probe recorded an item with this label in the latest frame, so a frame has to run
// between a change of state and the check.
bool drawn(std::string_view label) { return find_item(label).has_value(); }

// Turns captured requests into their debug lines, so a whole sequence can be compared in one
// EXPECT_EQ against readable strings such as "StopPlayback".
std::vector<std::string> texts(const std::vector<Request>& requests) {
    std::vector<std::string> out;
    for (const Request& r : requests) out.push_back(orvel::debug_line(fmt_debug(r)));
    return out;
}

// Each test begins with a started engine, its startup requests drained and two frames drawn. From
// there link.starts is 1 and only requests caused by the test itself are captured.
class MenusTest : public ::testing::Test {
protected:
    MenusTest() {
        // Removed before the engine starts, so every test runs under the same environment whatever
        // the shell has set.
        unsetenv("CANTOVIA_CONFIG");
        app.start_engine();
        // Drops what the engine start sent, so later take_requests calls return only what the test
        // triggers.
        link.take_requests();
        // Two frames, because windows are sized in their first frame and shown from the second.
        harness.run(draw, 2);
    }

    Frame frame() { return harness.frame(draw); }
    // Both helpers return the Frame, so a test can ask what that frame requested, as the Quit test
    // does with close_requested.
    Frame click(std::string_view label) { return harness.click(label, draw); }

    // Opens a menu of the menu bar; its entries can be clicked afterwards.
    void open_menu(std::string_view name) {
        click(name);
        frame();  // a new menu is sized before it shows
        // The mouse leaves the menu before the next frame, so no entry is still hovered when the
        // test looks at the open menu.
        harness.mouse_away();
        frame();
    }

    // A click on the empty end of the menu bar closes an open menu.
    void close_menus() {
        // The point (780, 8) lies in the menu bar row of the 800-point-wide window, right of every
        // menu. The press and the release each get a frame so that ImGui sees a whole click.
        harness.move_mouse(ImVec2(780.0f, 8.0f));
        harness.mouse_button(true);
        frame();
        harness.mouse_button(false);
        frame();
    }

    // A window that is opened is sized in its first frame and shown from the second; one
    // sized to wrapped text settles in the third.
    void show_windows() {
        harness.mouse_away();
        harness.run(draw, 3);
    }

    CapturedLink link;  // outlives the App
    ImGuiHarness harness;
    // The App's hooks report to link, which records every request sent and counts engine starts;
    // the tests read both from there.
    App app{gui_test::captured_hooks(link)};
    ImGuiHarness::Draw draw = [this](Frame& f) { app.update(f); };
};

// ---- Menu bar ----------------------------------------------------------------------------

TEST_F(MenusTest, RefreshPortsSendsItsThreeRequestsAndAwaitsOneAck) {
    struct Case {
        const char* name;
        std::optional<std::size_t> port;
        bool play;
    };
    // One case with nothing to clear and one with a selected port and playback. Refresh must send
    // the same three requests and reset the status bar in both.
    for (const Case& c : {Case{"no port, nothing playing", std::nullopt, false}, Case{"port, playing", 0, true}}) {
        SCOPED_TRACE(c.name);
        app.midi_ports = {"Synth:Port 128:0"};
        app.selected_port = c.port;
        app.play = c.play;
        open_menu("File");
        frame();
        // The status bar shows the chosen port before the click, which gives the later checks
        // something to see change.
        EXPECT_EQ(find_item(status(c.port ? ICON_PORT_SELECTED : ICON_NO_PORT)).has_value(), true);
        EXPECT_EQ(drawn(status("Playing")), c.play);
        // Drains anything sent while the menu was opened and records the pending acks, so that the
        // click's own effect is measured alone.
        link.take_requests();
        const std::uint32_t acks = app.engine.pending_acks;

        click(REFRESH);
        // The order is fixed: playback stops first, then the port list is requested and the output
        // port is unset.
        EXPECT_EQ(texts(link.take_requests()),
                  (std::vector<std::string>{"StopPlayback", "GetMidiOutputPorts", "UnsetMidiOutputPort"}));
        // Of the three requests, exactly one adds an acknowledgement for the App to wait for.
        EXPECT_EQ(app.engine.pending_acks, acks + 1);
        EXPECT_FALSE(app.selected_port.has_value());
        EXPECT_FALSE(app.play);
        EXPECT_EQ(app.midi_ports, std::vector<std::string>{"Synth:Port 128:0"});  // until the reply
        // The status bar follows in the frame of the click.
        EXPECT_TRUE(drawn(status(ICON_NO_PORT)));
        EXPECT_FALSE(drawn(status(ICON_PORT_SELECTED)));
        EXPECT_FALSE(drawn(status("Playing")));
        // The menu stays open and the engine was not restarted.
        harness.mouse_away();
        frame();
        EXPECT_TRUE(drawn(REFRESH));
        EXPECT_EQ(link.starts, 1);
        EXPECT_TRUE(link.take_requests().empty());
        // Each case ends with the menu closed, so the next case's open_menu starts from a closed
        // menu bar; the ASSERT stops the loop if it did not close.
        close_menus();
        ASSERT_FALSE(drawn(REFRESH));
    }
}

TEST_F(MenusTest, ResetRestartsTheEngineAndClosesTheMenu) {
    app.play = true;
    app.evolving = true;
    frame();
    EXPECT_TRUE(drawn(status("Playing")));
    EXPECT_TRUE(drawn(status("Evolving")));
    open_menu("File");

    click(RESET);
    // Reset restarts the engine, so starts goes from 1 to 2, and play and evolving are cleared in
    // the same frame as the click.
    EXPECT_EQ(link.starts, 2);
    EXPECT_FALSE(app.play);
    EXPECT_FALSE(app.evolving);
    EXPECT_FALSE(drawn(status("Playing")));
    EXPECT_FALSE(drawn(status("Evolving")));
    const std::vector<std::string> sent = texts(link.take_requests());
    ASSERT_FALSE(sent.empty());
    // Only the first request of the restarted engine is checked here, AutoEvaluateNext(100).
    EXPECT_EQ(sent.front(), "AutoEvaluateNext(100)");
    frame();
    // Unlike Refresh Ports, Reset closes the File menu, so one frame later its entry is no longer
    // drawn.
    EXPECT_FALSE(drawn(RESET));
}

TEST_F(MenusTest, ResetShowsItsShortcutWhenHovered) {
    open_menu("File");
    // Two frames of hovering the entry's centre: the tooltip window is created in one and sized in
    // the next.
    harness.move_mouse(find_item(RESET)->center());
    harness.run(draw, 2);
    // The tooltip is a window of its own, sized to its one line.
    ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_NE(tooltip, nullptr);
    EXPECT_TRUE(tooltip->Active);
    EXPECT_FLOAT_EQ(tooltip->ContentSize.x, ImGui::CalcTextSize("Shortcut: CTRL+R").x);
}

TEST_F(MenusTest, QuitAsksToCloseTheWindowAndAboutOpensTheAboutWindow) {
    open_menu("File");
    // A plain frame requests nothing. Only the frame of the Quit click reports close_requested,
    // and no engine restart follows it.
    EXPECT_FALSE(frame().close_requested());
    EXPECT_TRUE(click("Quit").close_requested());
    EXPECT_EQ(link.starts, 1);

    close_menus();
    open_menu("Help");
    // About only sets about_open; the window itself appears after the sizing frames of
    // show_windows.
    click("About");
    EXPECT_TRUE(app.about_open);
    frame();
    EXPECT_FALSE(drawn("About"));  // the menu closed itself
    show_windows();
    EXPECT_TRUE(drawn("Licenses"));
}

// ---- Status bar --------------------------------------------------------------------------

TEST_F(MenusTest, StatusBarShowsPortPlayingAndEvolving) {
    struct Case {
        bool port, play, evolving;
    };
    // Five of the eight combinations, including evolving with neither a port nor playback.
    for (const Case& c : {Case{false, false, false}, Case{true, false, false}, Case{true, true, false},
                          Case{false, false, true}, Case{true, true, true}}) {
        SCOPED_TRACE(::testing::Message() << "port " << c.port << ", play " << c.play << ", evolving " << c.evolving);
        app.midi_ports = {"Synth:Port 128:0"};
        app.selected_port = c.port ? std::optional<std::size_t>(0) : std::nullopt;
        app.play = c.play;
        app.evolving = c.evolving;
        frame();
        EXPECT_EQ(drawn(status(ICON_PORT_SELECTED)), c.port);
        EXPECT_EQ(drawn(status(ICON_NO_PORT)), !c.port);
        EXPECT_TRUE(drawn(status("MIDI")));
        // The separator, the play glyph and "Playing" appear and disappear together with playback,
        // while "MIDI" is always drawn.
        for (const char* item : {"|", ICON_PLAY, "Playing"}) EXPECT_EQ(drawn(status(item)), c.play) << item;
        for (const char* item : {"Evolving", ICON_START_EVOLVING}) EXPECT_EQ(drawn(status(item)), c.evolving) << item;

        // Left to right: port, "MIDI", separator, play glyph, "Playing".
        const float midi_x = find_item(status("MIDI"))->min.x;
        EXPECT_LT(find_item(status(c.port ? ICON_PORT_SELECTED : ICON_NO_PORT))->max.x, midi_x);
        if (c.play) {
            EXPECT_LT(midi_x, find_item(status("|"))->min.x);
            EXPECT_LT(find_item(status("|"))->max.x, find_item(status(ICON_PLAY))->min.x);
            EXPECT_LT(find_item(status(ICON_PLAY))->max.x, find_item(status("Playing"))->min.x);
        }
        // "Evolving" then its glyph, flush with the right end inside the bar's 8-point margin.
        if (c.evolving) {
            const ItemRect glyph = *find_item(status(ICON_START_EVOLVING));
            EXPECT_LT(find_item(status("Evolving"))->max.x, glyph.min.x);
            // In the 800-wide harness window the evolving glyph ends within a point of 800 - 8 =
            // 792.
            EXPECT_NEAR(glyph.max.x, 800.0f - 8.0f, 1.0f);
        }
    }
}

// ---- About window ------------------------------------------------------------------------

TEST_F(MenusTest, DebugSectionShowsOnlyAtTheDebugTempo) {
    app.about_open = true;
    // Four tempos around the boundaries: 582.99 and 584.0 hide the Debug section, while 583.0 and
    // 583.5 show it. "Licenses" shows at every tempo.
    for (auto [bpm, shown] : {std::pair{582.99f, false}, {583.0f, true}, {583.5f, true}, {584.0f, false}}) {
        SCOPED_TRACE(bpm);
        app.bpm = bpm;
        show_windows();
        EXPECT_TRUE(drawn("Licenses"));
        EXPECT_EQ(drawn("Debug"), shown);
    }
    // Open, it holds the configuration's text box; the licences stay closed.
    app.bpm = 583.0f;
    show_windows();
    // Opening Debug changes the window's contents, so show_windows runs again before the text
    // boxes are looked up.
    click("Debug");
    show_windows();
    EXPECT_TRUE(drawn("config_dump"));
    EXPECT_FALSE(drawn("licenses_text"));
    click("Licenses");
    show_windows();
    EXPECT_TRUE(drawn("licenses_text"));
}

// ---- MIDI CC Editor ----------------------------------------------------------------------

class CcEditorTest : public MenusTest {
protected:
    // Opens the editor as its button does: the working copy from the committed list.
    void open_editor(std::vector<CcRange> ranges) {
        // The committed list and the working copy start out equal, as they do after the editor
        // button. Each test then checks which of the two a click changes.
        app.cc_ranges = ranges;
        app.cc_ranges_edit = ranges;
        app.cc_editor_open = true;
        show_windows();
    }

    // Clicks the window's close button in its title bar.
    void close_window(const std::string& title) {
        ImGuiWindow* window = ImGui::FindWindowByName(title.c_str());
        ASSERT_NE(window, nullptr);
        const ImGuiStyle& style = ImGui::GetStyle();
        // The close button is centred vertically on the title bar and sits half a font size in
        // from the right frame padding. The point is computed from the current style and font, so
        // it follows changes to either.
        const float half = ImGui::GetFontSize() * 0.5f;
        harness.move_mouse(ImVec2(window->Pos.x + window->Size.x - style.FramePadding.x - half,
                                  window->Pos.y + window->TitleBarHeight() * 0.5f));
        harness.mouse_button(true);
        frame();
        harness.mouse_button(false);
        frame();
    }
};

TEST_F(CcEditorTest, AnEmptyListShowsNoGridUntilAnEntryIsAdded) {
    open_editor({});
    EXPECT_FALSE(drawn("cc_ranges_grid"));
    EXPECT_FALSE(drawn("cc_lane_0"));
    EXPECT_TRUE(drawn(CANCEL));
    EXPECT_TRUE(drawn(APPLY));

    // Add appends a range with lane 0, control 0 and bounds 0 to 127 to the working copy only. The
    // grid appears in the next frame.
    click(ADD);
    EXPECT_EQ(app.cc_ranges_edit, (std::vector<CcRange>{CcRange{0, 0, 0, 127}}));
    EXPECT_TRUE(app.cc_ranges.empty());
    frame();
    EXPECT_TRUE(drawn("cc_ranges_grid"));
    EXPECT_TRUE(drawn("cc_lane_0"));
}

TEST_F(CcEditorTest, LanesBeyondTheLaneCountArePulledIntoRange) {
    app.lanes = 2;
    const std::vector<CcRange> ranges = {{0, 1, 0, 127}, {1, 2, 0, 127}, {2, 3, 0, 127}, {3, 4, 0, 127}};
    // With two lanes, ranges on lanes 2 and 3 come out on lanes 0 and 1. For these four entries
    // that is the lane taken modulo the lane count.
    open_editor(ranges);
    std::vector<std::uint8_t> lanes;
    for (const CcRange& r : app.cc_ranges_edit) lanes.push_back(r.lane);
    EXPECT_EQ(lanes, (std::vector<std::uint8_t>{0, 1, 0, 1}));
    EXPECT_EQ(app.cc_ranges, ranges);  // until Apply

    // The combo box offers only the active lanes.
    click("cc_lane_2");
    frame();
    EXPECT_TRUE(drawn("Ln1"));
    EXPECT_TRUE(drawn("Ln2"));
    EXPECT_FALSE(drawn("Ln3"));
    // The entries count from 1, so "Ln2" stores lane index 1.
    click("Ln2");
    EXPECT_EQ(app.cc_ranges_edit[2].lane, 1);
}

TEST_F(CcEditorTest, RemovingTheFirstOfThreeKeepsTheOthersInOrder) {
    open_editor({{0, 10, 0, 127}, {0, 20, 0, 127}, {0, 30, 0, 127}});
    // The widget ids follow the row index. After the first row is removed the rows below move up,
    // and one frame later cc_lane_2 is gone.
    click("cc_remove_0");
    EXPECT_EQ(app.cc_ranges_edit, (std::vector<CcRange>{{0, 20, 0, 127}, {0, 30, 0, 127}}));
    frame();
    EXPECT_TRUE(drawn("cc_lane_0"));
    EXPECT_TRUE(drawn("cc_lane_1"));
    EXPECT_FALSE(drawn("cc_lane_2"));
}

TEST_F(CcEditorTest, DragValuesStayWithin0To127) {
    open_editor({{0, 5, 3, 120}});
    // Each drag presses at the item's centre, then moves in four quarter steps over four frames,
    // so the drag sees gradual motion rather than one jump.
    const auto drag = [&](const char* label, float dx) {
        const ImVec2 at = find_item(label)->center();
        harness.move_mouse(at);
        harness.mouse_button(true);
        frame();
        for (int step = 1; step <= 4; ++step) {
            harness.move_mouse(ImVec2(at.x + dx * static_cast<float>(step) / 4.0f, at.y));
            frame();
        }
        harness.mouse_button(false);
        frame();
    };
    // Dragging max far right and min far left must stop them at 127 and 0. Control, dragged right
    // from 5, must grow without passing 127.
    drag("cc_max_0", 40.0f);
    drag("cc_min_0", -40.0f);
    drag("cc_control_0", 20.0f);
    EXPECT_EQ(app.cc_ranges_edit[0].max, 127);
    EXPECT_EQ(app.cc_ranges_edit[0].min, 0);
    EXPECT_GT(app.cc_ranges_edit[0].control, 5);
    EXPECT_LE(app.cc_ranges_edit[0].control, 127);
}

TEST_F(CcEditorTest, ApplyCommitsTheListAndRestartsEvenWhenUnchanged) {
    struct Case {
        const char* name;
        CcRange edited;
        CcRange committed;
    };
    for (const Case& c : {Case{"unchanged", {0, 7, 10, 90}, {0, 7, 10, 90}},
                          Case{"min above max", {0, 7, 100, 20}, {0, 7, 20, 100}}}) {
        SCOPED_TRACE(c.name);
        open_editor({c.edited});
        // The engine is restarted on Apply even when the list is unchanged, so the count must rise
        // by exactly one.
        const int starts = link.starts;
        click(APPLY);
        EXPECT_FALSE(app.cc_editor_open);
        EXPECT_EQ(link.starts, starts + 1);
        EXPECT_EQ(app.cc_ranges, std::vector<CcRange>{c.committed});
        ASSERT_EQ(app.engine.config->cc.size(), 1u);
        // The engine config stores each range as a channel, a control and a (min, max) pair, and
        // the lane is what goes in as the channel.
        const auto& [channel, control, range] = app.engine.config->cc[0];
        EXPECT_EQ(std::tuple(channel, control, range.first, range.second),
                  std::tuple(c.committed.lane, c.committed.control, c.committed.min, c.committed.max));
    }
}

TEST_F(CcEditorTest, CancelAndTheCloseButtonLeaveTheCommittedList) {
    const std::vector<CcRange> ranges = {{0, 1, 0, 127}};
    // Both ways of closing leave cc_ranges as it was and do not restart the engine. The working
    // copy keeps the added row until the editor is opened again.
    for (bool by_cancel : {true, false}) {
        SCOPED_TRACE(by_cancel ? "Cancel" : "close button");
        open_editor(ranges);
        click(ADD);
        harness.run(draw, 2);  // the new row, then the window grown to fit it
        if (by_cancel)
            click(CANCEL);
        else
            close_window(CC_EDITOR_TITLE);
        EXPECT_FALSE(app.cc_editor_open);
        EXPECT_EQ(app.cc_ranges, ranges);
        EXPECT_EQ(app.cc_ranges_edit.size(), 2u);  // the working copy as it was left
        EXPECT_EQ(link.starts, 1);
    }
}

// ---- Error window ------------------------------------------------------------------------

TEST_F(MenusTest, OkClearsTheError) {
    app.error_text = "MIDI device I/O error: gone";
    show_windows();
    // The OK button's label includes its padding spaces.
    click("    OK    ");
    EXPECT_FALSE(app.error_text.has_value());
    frame();
    EXPECT_FALSE(drawn("    OK    "));
}

TEST(CommitCcRanges, OrdersEachPairAndKeepsTheList) {
    // Min and max are swapped only where min is above max. Ordered and equal pairs are left alone,
    // and the list keeps its order and length; an empty list gives an empty result.
    EXPECT_EQ(commit_cc_ranges({{1, 2, 90, 10}, {3, 4, 5, 6}, {0, 0, 7, 7}}),
              (std::vector<CcRange>{{1, 2, 10, 90}, {3, 4, 5, 6}, {0, 0, 7, 7}}));
    EXPECT_TRUE(commit_cc_ranges({}).empty());
}

}  // namespace
}  // namespace cantovia
