// The central panel's sections (MIDI Configuration, Playback Control, Evolution Control),
// clicked headless through ImGui's real input path with the test playing the engine.
#include "gui/panels.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <gtest/gtest.h>

#include <cstdlib>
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

// Labels are matched by their full drawn text, icon glyph and spacing included.
const std::string PLAY = std::string(ICON_PLAY) + "  Play";
const std::string STOP = std::string(ICON_STOP) + "  Stop";
const std::string STASH = std::string(ICON_STASH) + "  Stash";
const std::string QUEUE = std::string(ICON_QUEUE) + "  Queue";
const std::string START_EVOLVING = std::string(ICON_START_EVOLVING) + "  Start Evolving";
const std::string STOP_EVOLVING = std::string(ICON_STOP_EVOLVING) + "  Stop Evolving";
const std::string INACTIVE = std::string(ICON_INACTIVE_LANE) + " Inactive";

bool drawn(std::string_view label) { return find_item(label).has_value(); }
// Tooltip text is recorded under a "tooltip: " prefix, so a tooltip can be told apart from a
// button or text with the same words.
std::string tooltip(std::string_view text) { return "tooltip: " + std::string(text); }

std::vector<std::string> texts(const std::vector<Request>& requests) {
    std::vector<std::string> out;
    for (const Request& r : requests) out.push_back(orvel::debug_line(fmt_debug(r)));
    return out;
}

// A shared genome whose identity is later compared with what Queue sends; only the pointer
// matters, not its contents.
SharedClip some_clip() {
    auto g = std::make_shared<orvel::ClipGenome>();
    g->init = true;
    return g;
}

// Of these fields the tests check only the generation, which the panel shows as "Playing Clip #"
// followed by the number.
ClipInfo bred_clip(std::uint64_t generation) { return ClipInfo{generation, 20, 1.5f, "", orvel::GenomeRef{1, 0}}; }

// The whole window, tall enough for every section to show without scrolling.
class PanelsTest : public ::testing::Test {
protected:
    // Same start as the menu tests. These tests then take five pending acknowledgements as the
    // count left by starting the engine.
    PanelsTest() {
        unsetenv("CANTOVIA_CONFIG");
        app.start_engine();
        link.take_requests();
        harness.run(draw, 2);
    }

    Frame frame() { return harness.frame(draw); }
    Frame click(std::string_view label) { return harness.click(label, draw); }
    // Drains the captured requests as debug lines; calling it without looking at the result
    // discards them.
    std::vector<std::string> sent() { return texts(link.take_requests()); }

    // Opens the combo box `id`; its entries can be clicked afterwards.
    void open(std::string_view id) {
        click(id);
        harness.mouse_away();
        frame();  // a new list is sized before it shows
    }
    // Opens `id` and clicks its entry `entry`, scrolling the list down to it.
    void choose(std::string_view id, std::string_view entry) {
        open(id);
        // Up to 40 wheel steps, stopping once the entry lies fully inside the list's visible area.
        // If the entry is not drawn at all, the loop stops at once.
        for (int i = 0; i < 40 && drawn(entry) && !inside_list(entry); ++i) scroll_list_towards(entry);
        click(entry);
        frame();  // the list closes
    }
    // Ctrl+click on `item` turns it into a text field; `text` is typed, then Enter.
    void type_into(std::string_view item, std::string_view text) {
        // Clicking with Control held makes ImGui edit the slider as text. Enter commits the text,
        // and the extra frame lets the App act on the committed value.
        harness.press_key(GLFW_KEY_LEFT_CONTROL, GLFW_MOD_CONTROL);
        click(item);
        harness.type_text(text);
        frame();
        harness.press_key(GLFW_KEY_ENTER);
        frame();
        frame();
    }
    // Sends the reply and takes it in the next frame.
    void reply(Reply r) {
        link.reply(std::move(r));
        frame();
    }

    CapturedLink link;  // outlives the App
    // 900 by 1400 points, so every section fits in the window without scrolling.
    ImGuiHarness harness{ImVec2(900, 1400)};
    App app{gui_test::captured_hooks(link)};
    ImGuiHarness::Draw draw = [this](Frame& f) { app.update(f); };

private:
    // While a combo box is open, its list is ImGui's first combo popup window.
    static const ImGuiWindow* list() { return ImGui::FindWindowByName("##Combo_00"); }
    static bool inside_list(std::string_view entry) {
        // An entry counts as visible only when its whole height lies inside the list's inner clip
        // rect.
        const ImRect shown = list()->InnerClipRect;
        return find_item(entry)->min.y >= shown.Min.y && find_item(entry)->max.y <= shown.Max.y;
    }
    // One wheel step over the open list, in the direction of the hidden `entry`.
    void scroll_list_towards(std::string_view entry) {
        const ImGuiWindow* w = list();
        harness.move_mouse(ImVec2(w->Pos.x + w->Size.x * 0.5f, w->Pos.y + w->Size.y * 0.5f));
        // A negative wheel value scrolls down. It is used when the entry lies below the list's top
        // edge.
        harness.io().MouseWheel = find_item(entry)->min.y > w->Pos.y ? -1.0f : 1.0f;
        frame();
    }
};

// ---- Port name shortening ------------------------------------------------------------------

TEST(ShortPortName, HalvesByBytesToACharacterBoundaryUntilItFits) {
    // Every byte measures one point, so each limit is a byte count and the cases can be traced by
    // hand.
    const auto one_per_byte = [](std::string_view s) { return static_cast<float>(s.size()); };
    // The appended "..." is not counted against the limit. For example, 37 bytes in 18 halve once
    // to 18, which fits, giving "Midi Through:Midi " before the dots.
    const std::vector<std::tuple<std::string, float, std::string>> cases = {
        {"Synth", 5, "Synth"},                                // fits exactly: whole, no "..."
        {"Synth", 40, "Synth"},
        {"ABCDEFGHIJ", 5, "ABCDE..."},                        // twice the limit: the first half
        {"ABCDEFGHIJKLMNOPQRSTUVWX", 5, "ABC..."},            // 24 -> 12 -> 6 -> 3 bytes
        {"Midi Through:Midi Through Port-0 14:0", 18, "Midi Through:Midi ..."},
        {"abc\xC3\xA9xyz", 4, "abc..."},                      // half at 4 is inside "é": back to 3
        {"\xE2\x82\xAC\xE2\x82\xAC", 3, "\xE2\x82\xAC..."},   // "€€": cut at the second "€"
        {"\xE2\x82\xAC\xE2\x82\xAC", 2, "..."},               // nothing fits: the empty prefix
    };
    // Each case names the input, the limit and the exact string expected.
    for (const auto& [name, limit, shown] : cases) {
        EXPECT_EQ(short_port_name(name, limit, one_per_byte), shown) << name << " in " << limit;
    }
}

// Without a measure function the width comes from the current ImGui font, so the checks run inside
// a frame.
TEST(ShortPortName, MeasuresInTheCurrentFont) {
    ImGuiHarness h;
    h.frame([](Frame&) {
        const std::string name = "FLUID Synth (1234):Synth input port (1234:0)";
        // At full width the name is returned whole. At half width the kept prefix, without its
        // "...", fits the limit and starts the name.
        const float full = text_width(name, ImGui::GetFont());
        EXPECT_EQ(short_port_name(name, full), name);
        const std::string cut = short_port_name(name, full / 2);
        ASSERT_TRUE(cut.ends_with("..."));
        EXPECT_LE(text_width(cut.substr(0, cut.size() - 3), ImGui::GetFont()), full / 2);
        EXPECT_TRUE(name.starts_with(cut.substr(0, cut.size() - 3)));
    });
}

// ---- MIDI Configuration --------------------------------------------------------------------

TEST(MidiConfigLayout, LanePickersGoOnePerLineBelow450Points) {
    ImGuiHarness h(ImVec2(900, 600));
    CapturedLink link;
    App app(gui_test::captured_hooks(link));
    app.start_engine();
    app.lanes = 4;
    // 449 points is narrow and 450 and 700 are wide, so the switch to one picker per line happens
    // just below 450 points of available width.
    for (const auto& [width, narrow] : std::vector<std::tuple<float, bool>>{{449, true}, {450, false}, {700, false}}) {
        auto draw = [&](Frame&) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(width, 500));
            // With zero window padding the content width equals the window width, which the next
            // check confirms, so the widths tested belong to the section itself.
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
            ImGui::Begin("section", nullptr, ImGuiWindowFlags_NoDecoration);
            ImGui::PopStyleVar();
            EXPECT_EQ(ImGui::GetContentRegionAvail().x, width);
            app.midi_config_section();
            ImGui::End();
        };
        h.run(draw, 2);
        const ItemRect l1 = *find_item("lane_0");
        const ItemRect l2 = *find_item("lane_1");
        if (narrow) {
            EXPECT_GT(l2.min.y, l1.max.y) << width;
            EXPECT_EQ(l2.min.x, l1.min.x) << width;
        } else {
            EXPECT_EQ(l2.min.y, l1.min.y) << width;
            EXPECT_GT(l2.min.x, l1.max.x) << width;
        }
        // The second column starts after the widest label and the column spacing.
        const float label_end = find_item("Lane to MIDI Channel Mapping:")->max.x;
        // The gap after the longest label is 10 points in the narrow layout and 40 in the wide
        // one.
        EXPECT_NEAR(find_item("output_port")->min.x - label_end, narrow ? 10.0f : 40.0f, 1.0f) << width;
        // The port combo takes 78% of the width from its own left edge to the window's right edge.
        EXPECT_NEAR(find_item("output_port")->max.x - find_item("output_port")->min.x,
                    0.78f * (width - (find_item("output_port")->min.x)), 1.0f);
    }
}

TEST_F(PanelsTest, PortComboShowsNoneOrTheShortenedSelection) {
    app.midi_ports = {"Synth A", "Synth B"};
    frame();
    EXPECT_TRUE(drawn("output_port: None"));
    app.selected_port = 1;
    frame();
    EXPECT_TRUE(drawn("output_port: Synth B"));
    app.selected_port = 2;  // beyond a list that has shrunk
    frame();
    EXPECT_TRUE(drawn("output_port: None"));
    // A 400-character name is wider than the combo, so the label must show the name shortened
    // against the combo's own width.
    app.midi_ports = {std::string(400, 'x')};
    app.selected_port = 0;
    frame();
    const ItemRect port = *find_item("output_port");
    const std::string shown = short_port_name(app.midi_ports[0], port.max.x - port.min.x);
    EXPECT_TRUE(shown.ends_with("...")) << shown;
    EXPECT_TRUE(drawn("output_port: " + shown));
}

TEST_F(PanelsTest, ChoosingAPortSendsItEvenWhenAlreadySelected) {
    app.midi_ports = {"Synth A", "Synth B"};
    frame();
    const std::uint32_t acks = app.engine.pending_acks;
    choose("output_port", "Synth B");
    EXPECT_EQ(app.selected_port, 1u);
    EXPECT_EQ(sent(), std::vector<std::string>{"SetMidiOutputPort(\"Synth B\")"});
    // Choosing the port that is already selected still sends SetMidiOutputPort and adds an ack.
    // Choosing a port never starts playback.
    choose("output_port", "Synth B");
    EXPECT_EQ(sent(), std::vector<std::string>{"SetMidiOutputPort(\"Synth B\")"});
    EXPECT_EQ(app.engine.pending_acks, acks + 2);
    EXPECT_FALSE(app.play);
}

TEST_F(PanelsTest, MidiClockCheckBoxSendsEachNewValue) {
    // The two clicks switch the box on, then off. Each new value is sent and adds one ack to the
    // five left by startup.
    click("Send MIDI Clock");
    click("Send MIDI Clock");
    EXPECT_EQ(sent(), (std::vector<std::string>{"SetSendMidiClock(true)", "SetSendMidiClock(false)"}));
    EXPECT_FALSE(app.send_midi_clock);
    EXPECT_EQ(app.engine.pending_acks, 5u + 2u);
}

TEST_F(PanelsTest, ChoosingAChannelSendsTheWholeMap) {
    app.lanes = 2;
    frame();
    EXPECT_TRUE(drawn("lane_0: Ch1"));
    EXPECT_TRUE(drawn("lane_1: Ch2"));
    // Choosing lane 0's current channel still sends the whole four-entry map. With two lanes,
    // entries 2 and 3 repeat the channels of lanes 0 and 1, while lane_channel keeps 2 and 3 for
    // them.
    choose("lane_0", "Ch1");  // the channel it already has
    EXPECT_EQ(sent(), (std::vector<std::string>{"InsertChanMap(0, 0)", "InsertChanMap(1, 1)", "InsertChanMap(2, 0)",
                                                "InsertChanMap(3, 1)"}));
    // Each InsertChanMap adds one ack.
    EXPECT_EQ(app.engine.pending_acks, 5u + 4u);
    choose("lane_1", "Ch16");
    EXPECT_EQ(app.lane_channel, (std::array<std::uint8_t, 4>{0, 15, 2, 3}));
    EXPECT_EQ(sent(), (std::vector<std::string>{"InsertChanMap(0, 0)", "InsertChanMap(1, 15)",
                                                "InsertChanMap(2, 0)", "InsertChanMap(3, 15)"}));
    frame();
    EXPECT_TRUE(drawn("lane_1: Ch16"));

    // Inactive lanes: disabled placeholders of the same width that do nothing.
    const ItemRect inactive = *find_item("lane_2");
    EXPECT_FALSE(drawn("lane_2: Ch3"));
    // The disabled placeholder is 60 points wide.
    EXPECT_EQ(inactive.max.x - inactive.min.x, 60.0f);
    click("lane_2");
    frame();
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(drawn("Ch3"));
    EXPECT_EQ(app.lane_channel[2], 2);
}

// ---- Playback Control ----------------------------------------------------------------------

TEST_F(PanelsTest, PlayNeedsAPortAndFlipsAtOnce) {
    // With no port selected, Play is disabled and its tooltip says why; a click changes nothing
    // and sends nothing.
    harness.move_mouse(find_item(PLAY)->center());
    frame();
    EXPECT_TRUE(drawn(tooltip("Select a MIDI port first")));
    click(PLAY);
    EXPECT_FALSE(app.play);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(drawn("Press Space to play"));

    app.selected_port = 3;  // beyond the (empty) list: still enabled
    frame();
    EXPECT_TRUE(drawn(tooltip("Shortcut: Space")));
    click(PLAY);
    EXPECT_TRUE(app.play);
    // Play flips play at once and asks for LoopClips(BestClip). The spinner shows until the engine
    // replies PlaybackStarted.
    EXPECT_EQ(sent(), std::vector<std::string>{"LoopClips(BestClip)"});
    frame();
    EXPECT_TRUE(drawn(STOP));
    EXPECT_TRUE(drawn("playback_spinner"));

    // The reply is taken in the next frame, and its generation then names the clip in the status
    // text.
    reply(Response::PlaybackStarted{bred_clip(117)});
    EXPECT_TRUE(drawn("Playing Clip #117"));
    click(STOP);
    EXPECT_FALSE(app.play);
    EXPECT_EQ(sent(), std::vector<std::string>{"StopPlayback"});
    frame();
    EXPECT_TRUE(drawn(PLAY));
    EXPECT_TRUE(drawn("Playing Clip #117"));  // until the engine reports the stop
    reply(Response::PlaybackStopped{});
    EXPECT_TRUE(drawn("Press Space to play"));
    // Play and Stop add no acks, so the count is still the five from startup.
    EXPECT_EQ(app.engine.pending_acks, 5u);
}

TEST_F(PanelsTest, StashAndQueueFollowTheClipsAndSayWhy) {
    // Hovering takes one frame before the tooltip can be looked up.
    const auto hover = [&](const std::string& button) {
        harness.move_mouse(find_item(button)->center());
        frame();
    };
    // Before anything is stashed, Queue is disabled with "Stash a clip first". Stash is disabled
    // until a clip is playing.
    hover(QUEUE);
    EXPECT_TRUE(drawn(tooltip("Stash a clip first")));
    hover(STASH);
    EXPECT_TRUE(drawn(tooltip("Waiting for clip")));
    click(STASH);
    EXPECT_TRUE(sent().empty());

    // Playing, before the engine has named the clip: Stash already works.
    app.selected_port = 0;
    app.midi_ports = {"Synth"};
    click(PLAY);
    sent();
    hover(STASH);
    EXPECT_TRUE(drawn(tooltip("Save currently playing clip (CTRL+S)")));
    reply(Response::PlaybackStarted{bred_clip(42)});
    // Stash asks for the current clip. The "(#42)" label appears only after ClipGenome arrives,
    // and it carries the generation from the earlier PlaybackStarted.
    click(STASH);
    EXPECT_EQ(sent(), std::vector<std::string>{"GetCurrentClip"});
    const SharedClip clip = some_clip();
    reply(Response::ClipGenome{clip});
    frame();
    const std::string stash_42 = STASH + " (#42)";
    EXPECT_TRUE(drawn(stash_42));

    hover(QUEUE);
    EXPECT_TRUE(drawn(tooltip("Queue stashed clip to play next (CTRL+Q)")));
    const std::uint32_t acks = app.engine.pending_acks;
    click(QUEUE);
    std::vector<Request> queued = link.take_requests();
    ASSERT_EQ(queued.size(), 1u);
    ASSERT_TRUE(queued[0].is<Request::LoopNext>());
    EXPECT_EQ(std::get<Request::LoopNext>(queued[0].v).clip, clip);  // shared, not copied
    EXPECT_EQ(app.engine.pending_acks, acks + 1);
    // Once stash_queued is set, Queue is disabled with "Clip already queued" and a click sends
    // nothing.
    EXPECT_TRUE(app.stash_queued);
    hover(QUEUE);
    EXPECT_TRUE(drawn(tooltip("Clip already queued")));
    click(QUEUE);
    EXPECT_TRUE(sent().empty());

    // The stashed clip plays: nothing to stash, and it can be queued again.
    reply(Response::PlaybackStarted{ClipInfo{std::nullopt, 20, std::nullopt, "", std::nullopt}});
    frame();
    EXPECT_TRUE(drawn("Playing Stashed Clip"));
    hover(stash_42);
    EXPECT_TRUE(drawn(tooltip("Waiting for clip")));
    click(stash_42);
    EXPECT_TRUE(sent().empty());
    hover(QUEUE);
    EXPECT_TRUE(drawn(tooltip("Queue stashed clip to play next (CTRL+Q)")));

    // Queue sits at the right edge, Stash left of it.
    EXPECT_LT(find_item(stash_42)->max.x, find_item(QUEUE)->min.x);
}

TEST_F(PanelsTest, TempoSendsWholeBeatsOncePerChangedFrame) {
    const ItemRect slider = *find_item("tempo");
    harness.move_mouse(ImVec2(slider.min.x + 40, slider.center().y));
    harness.mouse_button(true);
    // Frames in which bpm changed must send exactly one SetBpm carrying tempo_from_bpm(bpm).
    // Frames without a change send nothing.
    int changed_frames = 0;
    for (int step = 0; step < 8; ++step) {
        const float before = app.bpm;
        frame();
        const std::vector<std::string> requests = sent();
        if (app.bpm != before) {
            ++changed_frames;
            EXPECT_EQ(requests, std::vector<std::string>{"SetBpm(" + std::to_string(tempo_from_bpm(app.bpm)) + ")"});
        } else {
            EXPECT_TRUE(requests.empty());
        }
        // Small steps so that fractions of a beat occur.
        harness.move_mouse(ImVec2(slider.min.x + 40 + static_cast<float>(step % 4) * 0.7f, slider.center().y));
    }
    harness.mouse_button(false);
    frame();
    EXPECT_GE(changed_frames, 2);
    // Each SetBpm adds one ack to the five from startup.
    EXPECT_EQ(app.engine.pending_acks, 5u + static_cast<std::uint32_t>(changed_frames));

    // Typed: Ctrl+click, a value with a fraction, Enter.
    type_into("tempo", "121.5");
    EXPECT_FLOAT_EQ(app.bpm, 121.5f);
    const std::vector<std::string> requests = sent();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), "SetBpm(121)");
}

// ---- Evolution Control ---------------------------------------------------------------------

TEST_F(PanelsTest, EvolveButtonSendsOnlyWhenSwitchedOn) {
    harness.move_mouse(find_item(START_EVOLVING)->center());
    frame();
    EXPECT_TRUE(drawn(tooltip("Shortcut: CTRL+E")));
    click(START_EVOLVING);
    EXPECT_TRUE(app.evolving);
    // Switching evolution on sends EvolveGeneration. Switching it off sends nothing, and neither
    // adds an ack.
    EXPECT_EQ(sent(), std::vector<std::string>{"EvolveGeneration"});
    frame();
    click(STOP_EVOLVING);
    EXPECT_FALSE(app.evolving);
    EXPECT_TRUE(sent().empty());
    frame();
    EXPECT_TRUE(drawn(START_EVOLVING));
    EXPECT_EQ(app.engine.pending_acks, 5u);
}

TEST_F(PanelsTest, GenerationStatus) {
    // Before any GenerationAdvanced reply, neither the spinner nor "Ready" is drawn.
    EXPECT_FALSE(drawn("evolution_spinner") || drawn("Ready"));
    struct Case {
        std::uint64_t generation;
        bool evolving;
        std::string text;  // empty: none
        bool spinner;
    };
    // Below generation 100 only the spinner shows, and at exactly 100 only "Ready". Above 100,
    // "Generation #N" shows, with the spinner only while evolving.
    for (const Case& c : std::vector<Case>{{0, false, "", true},
                                           {99, false, "", true},
                                           {100, false, "Ready", false},
                                           {101, false, "Generation #101", false},
                                           {101, true, "Generation #101", true}}) {
        app.evolving = c.evolving;
        reply(Response::GenerationAdvanced{GenerationStats{c.generation, 1, 2, 0}});
        // Discards whatever was sent, so each case starts with nothing captured.
        sent();
        EXPECT_EQ(drawn("evolution_spinner"), c.spinner) << c.generation;
        EXPECT_EQ(drawn("Ready"), c.text == "Ready") << c.generation;
        if (!c.text.empty()) {
            EXPECT_TRUE(drawn(c.text)) << c.generation;
        }
    }
}

TEST_F(PanelsTest, TemperatureSendsTheScaledProbabilityPerChangedFrame) {
    const ItemRect slider = *find_item("temperature");
    harness.move_mouse(ImVec2(slider.min.x + 30, slider.center().y));
    harness.mouse_button(true);
    int changed_frames = 0;
    for (int step = 0; step < 6; ++step) {
        const float before = app.temperature;
        frame();
        std::vector<Request> requests = link.take_requests();
        if (app.temperature != before) {
            ++changed_frames;
            ASSERT_EQ(requests.size(), 1u);
            ASSERT_TRUE(requests[0].is<Request::SetMutationProb>());
            // The probability is temperature / 100 * 0.5, so 30 gives 0.15 and 100 gives 0.5.
            EXPECT_EQ(std::get<Request::SetMutationProb>(requests[0].v).probability,
                      app.temperature / 100.0f * 0.5f);
        } else {
            EXPECT_TRUE(requests.empty());
        }
        harness.move_mouse(ImVec2(slider.min.x + 30 + static_cast<float>(step) * 5, slider.center().y));
    }
    harness.mouse_button(false);
    frame();
    EXPECT_GE(changed_frames, 2);
    EXPECT_EQ(app.engine.pending_acks, 5u + static_cast<std::uint32_t>(changed_frames));

    type_into("temperature", "30");
    EXPECT_EQ(sent().back(), "SetMutationProb(0.15)");
}

// Typed values are held to the sliders' ranges, so the engine never gets a tempo or a mutation
// probability it refuses, and the next restart starts with them.
TEST_F(PanelsTest, TypedTempoAndTemperatureStayInTheSlidersRanges) {
    struct Case {
        std::string text;
        float shown;  // the field's value before typing
        float value;  // after
    };
    // "1e39" is beyond float; "*" applies to the shown value.
    for (const Case& c : std::vector<Case>{{"0", 120, 20},
                                           {"5000", 120, 960},
                                           {"-7", 120, 20},
                                           {"1e39", 120, 960},
                                           {"-1e39", 120, 20},
                                           {"*1e39", 120, 960},
                                           {"961", 960, 960},
                                           {"19.5", 20, 20},
                                           {"500.5", 120, 500.5f}}) {
        app.bpm = c.shown;
        frame();
        type_into("tempo", c.text);
        EXPECT_EQ(app.bpm, c.value) << c.text;
        const std::vector<std::string> expected =
            c.value == c.shown ? std::vector<std::string>{}
                               : std::vector<std::string>{"SetBpm(" + std::to_string(tempo_from_bpm(c.value)) + ")"};
        EXPECT_EQ(sent(), expected) << c.text;
    }

    // 0 * inf is no number: the former value stays and nothing is sent.
    for (const Case& c : std::vector<Case>{{"300", 20, 100},
                                           {"-5", 20, 0},
                                           {"1e39", 20, 100},
                                           {"-1e39", 20, 0},
                                           {"*1e39", 0, 0},
                                           {"101", 100, 100},
                                           {"55", 20, 55}}) {
        app.temperature = c.shown;
        frame();
        type_into("temperature", c.text);
        EXPECT_EQ(app.temperature, c.value) << c.text;
        const std::vector<Request> requests = link.take_requests();
        if (c.value == c.shown) {
            EXPECT_TRUE(requests.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(requests.size(), 1u) << c.text;
        ASSERT_TRUE(requests[0].is<Request::SetMutationProb>()) << c.text;
        const float probability = std::get<Request::SetMutationProb>(requests[0].v).probability;
        EXPECT_EQ(probability, c.value / 100.0f * 0.5f) << c.text;
        // Held to 0..100, the temperature gives a probability of at most 100 / 100 * 0.5 = 0.5.
        EXPECT_TRUE(probability >= 0.0f && probability <= 1.0f) << c.text;
    }

    // Typed 0 and 300, then a restart: the engine starts at tempo 20 and probability 0.5.
    type_into("tempo", "0");
    type_into("temperature", "300");
    // Control+R restarts the engine. The restart must not throw with these values, and it keeps
    // tempo 20 and a probability of 0.5.
    harness.press_key(GLFW_KEY_R, GLFW_MOD_CONTROL);
    EXPECT_NO_THROW(frame());
    EXPECT_EQ(link.starts, 2);
    EXPECT_EQ(app.bpm, 20.0f);
    ASSERT_NE(app.engine.config, nullptr);
    EXPECT_EQ(app.engine.config->mutation_probability, 0.5f);
}

TEST_F(PanelsTest, LaneCountAndNoteLengthRestartOnlyOnARealChange) {
    // 1 and 1/4 are the values already in effect, so choosing them neither restarts nor sends
    // anything.
    choose("lane_count", "1");
    choose("min_note_len", "1/4");
    EXPECT_EQ(link.starts, 1);
    EXPECT_TRUE(sent().empty());
    // One placeholder for each of lanes 2 to 4 in each of two sections.
    EXPECT_EQ(find_item(INACTIVE)->count, 6);  // lanes 2 to 4 in Key & Scale and Note Ranges

    app.play = true;
    app.evolving = true;
    // A real change restarts the engine and clears play and evolving. The restarted engine first
    // sends AutoEvaluateNext(100).
    choose("lane_count", "3");
    EXPECT_EQ(app.lanes, 3u);
    EXPECT_EQ(link.starts, 2);
    EXPECT_FALSE(app.play || app.evolving);
    EXPECT_EQ(sent().front(), "AutoEvaluateNext(100)");
    frame();
    // The newly active third lane shows its own channel, key, scale and note range.
    for (const char* id : {"lane_2: Ch3", "key_select_2: D4", "scale_select_2: Natural Minor", "note_min_2: C1",
                           "note_max_2: B6"}) {
        EXPECT_TRUE(drawn(id)) << id;
    }
    // Only lane 4 remains inactive, once in each of the two sections.
    EXPECT_EQ(find_item(INACTIVE)->count, 2);
    EXPECT_TRUE(drawn("lane_count: 3"));

    choose("min_note_len", "1/16");
    EXPECT_EQ(app.min_note_len, 16u);
    EXPECT_EQ(link.starts, 3);
    // Choosing 1/16 stores 16, and the restarted config carries it as beats_per_bar.
    EXPECT_EQ(app.engine.config->beats_per_bar, 16u);
}

TEST_F(PanelsTest, KeyChangeWidensTheRangeAndRestarts) {
    app.lane_note_max[0] = 47;  // B4
    frame();
    choose("key_select_0", "D4");  // unchanged
    EXPECT_EQ(link.starts, 1);

    // A5 (57) is above the max of 47, so the max is raised to the key while the min stays at 0.
    choose("key_select_0", "A5");
    EXPECT_EQ(app.lane_key[0], 57u);
    EXPECT_EQ(app.lane_note_min[0], 0u);
    EXPECT_EQ(app.lane_note_max[0], 57u);
    EXPECT_EQ(link.starts, 2);

    choose("key_select_0", "C2");  // inside the range: the range stays
    EXPECT_EQ(app.lane_key[0], 12u);
    EXPECT_EQ(app.lane_note_min[0], 0u);
    EXPECT_EQ(app.lane_note_max[0], 57u);
    EXPECT_EQ(link.starts, 3);

    choose("scale_select_0", "Phrygian");
    EXPECT_EQ(app.lane_scale[0], 4u);
    EXPECT_EQ(app.lane_note_max[0], 57u);
    EXPECT_EQ(link.starts, 4);
    // The config holds the App's note numbers plus 24 here: key 12 appears as 36, just as C4 (36)
    // appears as 60 below.
    EXPECT_EQ(orvel::debug_line(fmt_debug(app.engine.config->note_scale)), "[Phr(36, 0)]");
}

TEST_F(PanelsTest, NoteRangePickersOfferOnlyNotesOnTheirSideOfTheKey) {
    // Collects the NOTE_NAMES entries drawn at this moment, which while a list is open are its
    // entries.
    const auto offered = [] {
        std::vector<std::string> names;
        for (const NoteName& n : NOTE_NAMES)
            if (drawn(n.name)) names.emplace_back(n.name);
        return names;
    };
    open("note_min_0");
    std::vector<std::string> lows = offered();
    // With key D4 the min list runs C1 to D4 (39 notes) and the max list D4 to B6 (34), so both
    // include the key.
    ASSERT_EQ(lows.size(), 39u);
    EXPECT_EQ(lows.front(), "C1");
    EXPECT_EQ(lows.back(), "D4");
    // Clicking the "Min:" label outside the list closes it without choosing an entry.
    harness.move_mouse(ImVec2(0, 0));
    click("Min:");  // closes the list
    open("note_max_0");
    std::vector<std::string> highs = offered();
    ASSERT_EQ(highs.size(), 34u);
    EXPECT_EQ(highs.front(), "D4");
    EXPECT_EQ(highs.back(), "B6");

    click("Min:");
    choose("note_max_0", "B6");  // the value it has: no restart
    EXPECT_EQ(link.starts, 1);
    choose("note_max_0", "E4");
    // E4 is 40 and C4 is 36, and each real change restarts the engine once.
    EXPECT_EQ(app.lane_note_max[0], 40u);
    EXPECT_EQ(link.starts, 2);
    choose("note_min_0", "C4");
    EXPECT_EQ(app.lane_note_min[0], 36u);
    EXPECT_EQ(link.starts, 3);
    EXPECT_EQ(orvel::debug_line(fmt_debug(app.engine.config->note_min)), "[Raw(60)]");
    EXPECT_EQ(orvel::debug_line(fmt_debug(app.engine.config->note_max)), "[Raw(64)]");
}

TEST_F(PanelsTest, CcEditorButtonCopiesTheCommittedListEachTime) {
    app.cc_ranges = {CcRange{0, 7, 10, 100}};
    const std::string button = std::string(ICON_CC_EDITOR) + "  MIDI CC Editor";
    click(button);
    EXPECT_TRUE(app.cc_editor_open);
    EXPECT_EQ(app.cc_ranges_edit, app.cc_ranges);
    // The working copy is cleared and the flag reset by hand, so the second click shows the button
    // copies again. Neither click sends a request or restarts the engine.
    app.cc_ranges_edit.clear();
    app.cc_editor_open = false;
    frame();
    click(button);
    EXPECT_EQ(app.cc_ranges_edit, app.cc_ranges);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(link.starts, 1);
}

}  // namespace
}  // namespace cantovia
