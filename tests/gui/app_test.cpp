// The App: defaults and tables, engine start and restart, the reply drain, the keyboard
// shortcuts and the window layout, headless, with the test playing the engine.
#include "gui/app.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "debug.hpp"
#include "gui/app_fixture.hpp"
#include "gui/icons.hpp"
#include "gui/imgui_harness.hpp"
#include "gui/widget_probe.hpp"

namespace cantovia {
namespace {

using gui_test::CapturedLink;
using gui_test::ImGuiHarness;

// Each request becomes its one-line debug text, so a test can compare a whole sequence of requests
// as strings such as "AutoEvaluateNext(100)" or "InsertChanMap(2, 0)", in the order they were
// sent.
std::vector<std::string> texts(const std::vector<Request>& requests) {
    std::vector<std::string> out;
    for (const Request& r : requests) out.push_back(orvel::debug_line(fmt_debug(r)));
    return out;
}

// One lane: every lane carries the channel of lane 0.
const std::vector<std::string> CHAN_MAP_ONE_LANE = {"InsertChanMap(0, 0)", "InsertChanMap(1, 0)", "InsertChanMap(2, 0)",
                                                "InsertChanMap(3, 0)"};

// Takes `a` by value, appends `b` and returns it. The tests use it to build an expected start-up
// list followed by the four channel-map requests that every start sends.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The GenomeRef's second field is the given index, so a test can check that an index in a
// ClipsNeedEvaluation reply comes back unchanged in the AutoScoreClip request made from it. The
// other fields are fixed, so two results with the same arguments compare equal.
ClipInfo clip_info(std::uint64_t generation, std::size_t index) {
    return ClipInfo{generation, 20, std::nullopt, "", orvel::GenomeRef{77, index}};
}

// The comment "kept" lets a test see that the clip stored by the App is the one sent in the reply.
SharedClip some_clip() {
    auto g = std::make_shared<orvel::ClipGenome>();
    g->comment = "kept";
    g->init = true;
    return g;
}

// Member order matters here. `link` is declared before `app`, so it is built first and destroyed
// last, because the App's hooks hold a reference to it. `harness` is also built before `app`, and
// `draw` after it.
class AppTest : public ::testing::Test {
protected:
    // CANTOVIA_CONFIG is cleared so that a configuration file named in the environment cannot
    // change the defaults. The engine is then started once, so every AppTest begins with
    // `link.starts` at 1 and the start-up requests queued.
    AppTest() {
        unsetenv("CANTOVIA_CONFIG");
        app.start_engine();
    }

    // Requests sent by the start are taken; the App is as after launch.
    void launched() { link.take_requests(); }
    // One harness frame that runs `app.update`, so queued replies are drained and pressed keys are
    // handled in it.
    Frame frame() { return harness.frame(draw); }

    CapturedLink link;  // outlives the App
    ImGuiHarness harness;
    App app{gui_test::captured_hooks(link)};
    ImGuiHarness::Draw draw = [this](Frame& f) { app.update(f); };
};

// ---- Defaults and tables -------------------------------------------------------------------

TEST(AppTables, NoteNamesAndScales) {
    // The 72 names cover six octaves. The loop below proves that midi equals 24 + index, so index
    // 0 is C1 = 24, index 45 is A4 = 69 and index 71 is B6 = 95. Sharps are used throughout and no
    // name contains 'b'.
    ASSERT_EQ(NOTE_NAMES.size(), 72u);
    const std::vector<std::tuple<std::size_t, std::string_view, int>> rows = {
        {0, "C1", 24}, {1, "C#1", 25}, {12, "C2", 36}, {37, "C#4", 61},
        {38, "D4", 62}, {45, "A4", 69}, {60, "C6", 84}, {71, "B6", 95},
    };
    for (auto [i, name, midi] : rows) {
        EXPECT_EQ(NOTE_NAMES[i].name, name) << i;
        EXPECT_EQ(NOTE_NAMES[i].midi, midi) << i;
    }
    for (std::size_t i = 0; i < NOTE_NAMES.size(); ++i) {
        EXPECT_EQ(NOTE_NAMES[i].midi, 24 + i);
        EXPECT_EQ(NOTE_NAMES[i].name.find('b'), std::string_view::npos) << "no flat names";
    }
    // The last scale, Chromatic, is the one whose note kind is Raw. Lane settings that select it
    // give a bare Raw(note) in the config instead of a keyed scale.
    ASSERT_EQ(SCALES.size(), 6u);
    EXPECT_EQ(SCALES[1].name, "Natural Minor");
    EXPECT_EQ(SCALES[5].name, "Chromatic");
    EXPECT_EQ(SCALES[5].kind, orvel::Note::Kind::Raw);
    EXPECT_EQ(SHORTCUT_MODIFIER, "CTRL");
}

// Empty hooks: no engine is started, so every engine field stays empty and no Ack is awaited.
TEST(AppDefaults, FreshAppAndItsRecord) {
    App app(AppHooks{});
    EXPECT_FALSE(app.selected_port);
    EXPECT_EQ(app.lanes, 1u);
    EXPECT_EQ(app.min_note_len, 4u);
    for (std::size_t lane = 0; lane < 4; ++lane) {
        EXPECT_EQ(NOTE_NAMES[app.lane_key[lane]].name, "D4");
        EXPECT_EQ(SCALES[app.lane_scale[lane]].name, "Natural Minor");
        EXPECT_EQ(NOTE_NAMES[app.lane_note_min[lane]].name, "C1");
        EXPECT_EQ(NOTE_NAMES[app.lane_note_max[lane]].name, "B6");
        EXPECT_EQ(app.lane_channel[lane], lane);
    }
    EXPECT_EQ(app.bpm, 120.0f);
    EXPECT_EQ(app.temperature, 20.0f);
    EXPECT_FALSE(app.send_midi_clock || app.play || app.evolving || app.stash_queued || app.about_open ||
                 app.cc_editor_open);
    EXPECT_EQ(app.engine.pending_acks, 0u);
    EXPECT_FALSE(app.engine.request_tx || app.engine.reply_rx || app.engine.thread || app.engine.config);

    // Here the lane defaults are traced into the config. Key D4 is index 38, which is midi 24 + 38
    // = 62, giving Min(62, 0). C1 and B6 give Raw(24) and Raw(95). With one lane, channels is {0,
    // 0}. beats_per_bar follows min_note_len, as the next test shows with 16.
    const orvel::Config cfg = app.default_config();
    EXPECT_EQ(orvel::debug_line(fmt_debug(cfg.note_scale)), "[Min(62, 0)]");
    EXPECT_EQ(orvel::debug_line(fmt_debug(cfg.note_min)), "[Raw(24)]");
    EXPECT_EQ(orvel::debug_line(fmt_debug(cfg.note_max)), "[Raw(95)]");
    EXPECT_EQ(cfg.channels, (std::pair<std::uint8_t, std::uint8_t>{0, 0}));
    EXPECT_EQ(cfg.beats_per_bar, 4u);
    EXPECT_EQ(cfg.midi_ver, 10u);
    EXPECT_FLOAT_EQ(cfg.mutation_probability, 0.1f);
    EXPECT_TRUE(cfg.clip_fixed_len);
    EXPECT_FALSE(cfg.song_continue || cfg.skip_allocated || cfg.send_clock);
    EXPECT_EQ(cfg.harmony_table.size(), 51u);
    EXPECT_TRUE(cfg.population_path.empty());
    EXPECT_TRUE(cfg.cc.empty());
}

// Only the first `lanes` entries count, so each list has three items and lane 3's values are
// ignored. Lane 0 is Chromatic with key 45, giving Raw(69). Lane 1 is key 0, giving Maj(24, 0).
// Lane 2 is key 71, giving Phr(95, 0). The minimum indexes 40 and 60 give 64 and 84, and the
// maximum index 10 gives 34. Temperature 100 gives a mutation probability of 0.5, where the
// default 20 gave 0.1.
TEST(AppDefaults, RecordFollowsTheSettings) {
    App app(AppHooks{});
    app.lanes = 3;
    app.lane_scale = {5, 0, 4, 1};  // Chromatic, Major, Phrygian
    app.lane_key = {45, 0, 71, 38};
    app.lane_note_min = {40, 0, 60, 0};
    app.lane_note_max = {50, 10, 71, 71};
    app.min_note_len = 16;
    app.send_midi_clock = true;
    app.temperature = 100.0f;
    app.cc_ranges = {CcRange{2, 74, 10, 90}, CcRange{}};
    const orvel::Config cfg = app.default_config();
    EXPECT_EQ(orvel::debug_line(fmt_debug(cfg.note_scale)), "[Raw(69), Maj(24, 0), Phr(95, 0)]");
    EXPECT_EQ(orvel::debug_line(fmt_debug(cfg.note_min)), "[Raw(64), Raw(24), Raw(84)]");
    EXPECT_EQ(orvel::debug_line(fmt_debug(cfg.note_max)), "[Raw(74), Raw(34), Raw(95)]");
    EXPECT_EQ(cfg.channels, (std::pair<std::uint8_t, std::uint8_t>{0, 2}));
    EXPECT_EQ(cfg.beats_per_bar, 16u);
    EXPECT_TRUE(cfg.send_clock);
    EXPECT_FLOAT_EQ(cfg.mutation_probability, 0.5f);
    EXPECT_EQ(orvel::debug_line(orvel::fmt_debug(cfg.cc)), "[(2, 74, (10, 90)), (0, 0, (0, 127))]");
}

// default_config draws some values at random, so it is called 400 times. Each draw must stay in
// range, and the sets show that the whole range is reached. Population sizes go from 20 to 49,
// initial lengths cover 20 to 29, and the tail is 1 or 2 beats. Over 300 distinct chord weights
// show a continuous draw.
TEST(AppDefaults, RandomDrawsStayInTheirRangesAndVary) {
    App app(AppHooks{});
    std::set<std::size_t> sizes, tournaments, lens;
    std::set<std::uint64_t> tails;
    std::set<float> chords;
    for (int i = 0; i < 400; ++i) {
        const orvel::Config c = app.default_config();
        ASSERT_GE(c.chord_weight, 0.7f);
        ASSERT_LT(c.chord_weight, 1.85f);
        ASSERT_GE(c.melody_weight, 0.7f);
        ASSERT_LT(c.melody_weight, 1.85f);
        ASSERT_GE(c.chan_balance_weight, 0.5f);
        ASSERT_LT(c.chan_balance_weight, 1.5f);
        ASSERT_GE(c.dup_weight, -1.3f);
        ASSERT_LT(c.dup_weight, 0.4f);
        // rest_weight is negative, and its size is between 0.4 and 0.7 of chord_weight +
        // melody_weight. The 1e-5 allows for float rounding at either end.
        const float f = -c.rest_weight / (c.chord_weight + c.melody_weight);
        ASSERT_GE(f, 0.4f - 1e-5f);
        ASSERT_LT(f, 0.7f + 1e-5f);
        ASSERT_EQ(c.clip_tail.kind, orvel::Duration::Kind::Beats);
        ASSERT_EQ(c.clip_tail.b, 1u);
        sizes.insert(c.population_size);
        tournaments.insert(c.tournament_size);
        lens.insert(c.clip_init_len);
        tails.insert(c.clip_tail.a);
        chords.insert(c.chord_weight);
    }
    EXPECT_EQ(*sizes.begin(), 20u);
    EXPECT_EQ(*sizes.rbegin(), 49u);
    EXPECT_EQ(lens, (std::set<std::size_t>{20, 21, 22, 23, 24, 25, 26, 27, 28, 29}));
    EXPECT_EQ(tournaments, (std::set<std::size_t>{2, 3}));
    EXPECT_EQ(tails, (std::set<std::uint64_t>{1, 2}));
    EXPECT_GT(chords.size(), 300u);
}

// The cases fix the conversion. 120.9 truncates to 120. Anything below 1, including negatives and
// NaN, gives 0. 1e10 saturates at the uint32 maximum instead of wrapping.
TEST(AppDefaults, TempoFromBpm) {
    const std::vector<std::pair<float, std::uint32_t>> cases = {
        {120.9f, 120}, {960.0f, 960}, {1.0f, 1}, {0.99f, 0}, {0.0f, 0}, {-5.0f, 0},
        {std::nanf(""), 0}, {1e10f, std::numeric_limits<std::uint32_t>::max()},
    };
    for (auto [bpm, tempo] : cases) EXPECT_EQ(tempo_from_bpm(bpm), tempo) << bpm;
}

// ---- Engine start and restart --------------------------------------------------------------

TEST_F(AppTest, LaunchSendsTheFirstRequests) {
    // With no port selected, a launch queues four requests and then the channel map. Five Acks are
    // awaited: four are for the InsertChanMap requests (see ChannelMapRepeatsTheActiveLanes), and
    // one is for the four requests before them.
    EXPECT_EQ(texts(link.take_requests()),
              concat({"AutoEvaluateNext(100)", "StopPlayback", "GetMidiOutputPorts", "UnsetMidiOutputPort"},
                     CHAN_MAP_ONE_LANE));
    EXPECT_EQ(app.engine.pending_acks, 5u);
    ASSERT_TRUE(app.engine.config);
    EXPECT_GE(app.engine.config->population_size, 20u);
    // A fresh start leaves the shared stop flag clear. A set flag would end the engine's passes at
    // once.
    EXPECT_FALSE(app.engine.stop_flag->load());
    EXPECT_TRUE(app.engine.request_tx && app.engine.reply_rx && app.engine.thread);
}

// A restart with a valid selection sends SetMidiOutputPort for the selected name in place of the
// port query. Per-run state (play, evolving, stats, now playing) is cleared. The stash, the error
// text and the selection survive. The ports reply queued on the old channel is lost with it, so
// draining leaves midi_ports as it was.
TEST_F(AppTest, RestartKeepsTheSelectionAndSettingsAndDropsOldReplies) {
    launched();
    app.midi_ports = {"A 128:0", "B 129:0"};
    app.selected_port = 1;
    app.stashed_clip = some_clip();
    app.stashed_generation = 9;
    app.error_text = "old error";
    app.play = app.evolving = app.stash_queued = true;
    app.generation_stats = GenerationStats{3, 1, 2, 0};
    app.now_playing = clip_info(4, 0);
    app.engine.pending_acks = 2;
    link.reply(Response::MidiOutputPorts{{"gone"}});  // unread when the engine goes
    const auto old_config = app.engine.config;

    app.restart_engine();

    EXPECT_EQ(link.starts, 2);
    // Six requests with five Acks awaited, where a launch without a port sends eight. Set against
    // the next test, this shows that SetMidiOutputPort is the request that adds the fifth Ack.
    EXPECT_EQ(texts(link.take_requests()), concat({"AutoEvaluateNext(100)", "SetMidiOutputPort(\"B 129:0\")"},
                                                  CHAN_MAP_ONE_LANE));
    EXPECT_EQ(app.engine.pending_acks, 5u);
    EXPECT_EQ(app.selected_port, 1u);
    EXPECT_FALSE(app.play || app.evolving || app.stash_queued || app.generation_stats || app.now_playing);
    EXPECT_TRUE(app.stashed_clip);
    EXPECT_EQ(app.stashed_generation, 9u);
    EXPECT_EQ(app.error_text, "old error");
    EXPECT_NE(app.engine.config, old_config);

    app.drain_replies();
    EXPECT_EQ(app.midi_ports, (std::vector<std::string>{"A 128:0", "B 129:0"}));
}

// Index 3 does not exist in a one-entry list, so no port request goes out. Only the four
// channel-map Acks are awaited. The stale index itself is kept as it is.
TEST_F(AppTest, RestartWithAPortIndexBeyondTheList) {
    launched();
    app.midi_ports = {"A 128:0"};
    app.selected_port = 3;
    app.restart_engine();
    EXPECT_EQ(texts(link.take_requests()), concat({"AutoEvaluateNext(100)"}, CHAN_MAP_ONE_LANE));
    EXPECT_EQ(app.engine.pending_acks, 4u);
    EXPECT_EQ(app.selected_port, 3u);
}

// Shutdown sets the stop flag, drops the thread handle and sends only Shutdown. A later start
// clears the flag again.
TEST_F(AppTest, ShutdownSetsTheFlagAndSendsShutdown) {
    launched();
    app.shutdown_engine();
    EXPECT_TRUE(app.engine.stop_flag->load());
    EXPECT_FALSE(app.engine.thread);
    EXPECT_EQ(texts(link.take_requests()), std::vector<std::string>{"Shutdown"});
    app.start_engine();
    EXPECT_FALSE(app.engine.stop_flag->load());
}

// Lane i takes the channel of lane i % lanes, so all four map entries are always sent. For
// example, with 3 lanes and channels {1, 2, 3, 9}, lane 3 gets lane 0's channel 1. pending_acks is
// zeroed before each call so that the 4 counted come from this send alone.
TEST_F(AppTest, ChannelMapRepeatsTheActiveLanes) {
    launched();
    struct Case {
        std::size_t lanes;
        std::array<std::uint8_t, 4> channels;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {1, {4, 9, 9, 9}, {"InsertChanMap(0, 4)", "InsertChanMap(1, 4)", "InsertChanMap(2, 4)", "InsertChanMap(3, 4)"}},
        {2, {5, 6, 9, 9}, {"InsertChanMap(0, 5)", "InsertChanMap(1, 6)", "InsertChanMap(2, 5)", "InsertChanMap(3, 6)"}},
        {3, {1, 2, 3, 9}, {"InsertChanMap(0, 1)", "InsertChanMap(1, 2)", "InsertChanMap(2, 3)", "InsertChanMap(3, 1)"}},
        {4, {15, 14, 13, 12},
         {"InsertChanMap(0, 15)", "InsertChanMap(1, 14)", "InsertChanMap(2, 13)", "InsertChanMap(3, 12)"}},
    };
    for (const Case& c : cases) {
        app.lanes = c.lanes;
        app.lane_channel = c.channels;
        app.engine.pending_acks = 0;
        app.send_chan_map();
        EXPECT_EQ(texts(link.take_requests()), c.sent) << c.lanes << " lanes";
        EXPECT_EQ(app.engine.pending_acks, 4u);
    }
}

// A BPM of 0.5 truncates to a tempo of 0, and the start throws. The engine is shut down first so
// that start_engine runs from a stopped state. starts stays at 1, so the start hook was never
// called.
TEST_F(AppTest, ATempoBelowOneEndsTheStartAfterThePopulation) {
    launched();
    app.shutdown_engine();
    app.bpm = 0.5f;
    try {
        app.start_engine();
        FAIL() << "no error";
    } catch (const orvel::FatalError& e) {
        EXPECT_EQ(e.message, "BPM cannot be 0");
    }
    EXPECT_EQ(link.starts, 1);  // no engine was started
}

// CANTOVIA_CONFIG is read again on each start. The good file overrides population_size and adds
// one cc entry, and stdout must begin with the load message: rfind with position 0 only matches a
// prefix. The bad file's unknown key throws, naming the offending line.
TEST_F(AppTest, ConfigurationFileIsReadAtEveryStart) {
    launched();
    const auto dir = std::filesystem::temp_directory_path() / ("cantovia-app-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto good = dir / "good.cfg";
    const auto bad = dir / "bad.cfg";
    std::ofstream(good) << "# comment\npopulation_size 7\ncc 0,7,1-2\n";
    std::ofstream(bad) << "bogus 1\n";

    setenv("CANTOVIA_CONFIG", good.c_str(), 1);
    ::testing::internal::CaptureStdout();
    std::string failure;
    try {
        app.restart_engine();
    } catch (const orvel::FatalError& e) {
        failure = e.message;
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(failure, "");
    EXPECT_EQ(out.rfind("<- loaded configuration: ", 0), 0u) << out;
    EXPECT_EQ(app.engine.config->population_size, 7u);
    EXPECT_EQ(app.engine.config->cc.size(), 1u);

    setenv("CANTOVIA_CONFIG", bad.c_str(), 1);
    app.shutdown_engine();
    try {
        app.start_engine();
        FAIL() << "no error";
    } catch (const orvel::FatalError& e) {
        EXPECT_EQ(e.message, "unknown configuration: bogus 1");
    }
    unsetenv("CANTOVIA_CONFIG");
    std::filesystem::remove_all(dir);
}

// ---- Reply drain ------------------------------------------------------------------------

TEST_F(AppTest, AcksCountDownAndNeverBelowZero) {
    // Seven Acks arrive while five are awaited. The count stops at 0 instead of wrapping, and each
    // extra Ack is reported on stderr.
    launched();
    for (int i = 0; i < 7; ++i) link.reply(Response::Ack{});
    ::testing::internal::CaptureStderr();
    frame();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(app.engine.pending_acks, 0u);
    EXPECT_NE(err.find("unexpected Ack"), std::string::npos) << err;
}

// One frame applies all of these replies. A shorter port list leaves index 2 in place even though
// it now has no entry. The ClipGenome reply fills the stash, clears stash_queued and takes
// generation 12 from now_playing. No request follows, because GenerationAdvanced only asks for
// more while evolving is on.
TEST_F(AppTest, RepliesUpdateTheState) {
    launched();
    app.midi_ports = {"A", "B", "C"};
    app.selected_port = 2;
    link.reply(Response::MidiOutputPorts{{"X"}});  // shorter list: the selection stays
    link.reply(Response::GenerationAdvanced{GenerationStats{5, 0.5f, 0.9f, 0.1f}});
    link.reply(Response::PlaybackStarted{clip_info(12, 3)});
    link.reply(Response::PlaybackProgress{});
    link.reply(Response::AutoEvaluationScheduled{100});
    link.reply(Response::ClipGenome{some_clip()});
    link.reply(Response::None{});
    app.stash_queued = true;
    frame();
    EXPECT_EQ(app.midi_ports, std::vector<std::string>{"X"});
    EXPECT_EQ(app.selected_port, 2u);
    EXPECT_EQ(app.generation_stats, (GenerationStats{5, 0.5f, 0.9f, 0.1f}));
    EXPECT_EQ(app.now_playing, clip_info(12, 3));
    EXPECT_FALSE(app.stash_queued);
    ASSERT_TRUE(app.stashed_clip);
    EXPECT_EQ(app.stashed_clip->comment, "kept");
    EXPECT_EQ(app.stashed_generation, 12u);
    EXPECT_TRUE(link.take_requests().empty()) << "evolving is off";

    // A clip stashed while nothing is shown as playing has no generation.
    app.play = true;
    // PlaybackStopped clears now_playing but leaves `play` set. A clip stashed after it finds no
    // playing clip to take a generation from.
    link.reply(Response::PlaybackStopped{});
    link.reply(Response::ClipGenome{some_clip()});
    frame();
    EXPECT_FALSE(app.now_playing);
    EXPECT_TRUE(app.play);
    EXPECT_FALSE(app.stashed_generation);
}

// While evolving, each GenerationAdvanced sends one EvolveGeneration. Two replies in one frame
// give two requests, and the stats show the newer one.
TEST_F(AppTest, GenerationsChainWhileEvolving) {
    launched();
    app.evolving = true;
    link.reply(Response::GenerationAdvanced{GenerationStats{1, 0, 0, 0}});
    link.reply(Response::GenerationAdvanced{GenerationStats{2, 0, 0, 0}});
    frame();
    EXPECT_EQ(texts(link.take_requests()), (std::vector<std::string>{"EvolveGeneration", "EvolveGeneration"}));
    EXPECT_EQ(app.generation_stats->generation, 2u);
}

// One AutoScoreClip is sent for each listed clip, in the listed order and with that clip's ref,
// followed by a single EvolveGeneration. The Ack count rises by 3, one for each score request and
// none for the step.
TEST_F(AppTest, ClipsNeedEvaluationScoresEachThenEvolvesOnce) {
    launched();
    const std::uint32_t before = app.engine.pending_acks;
    link.reply(Response::ClipsNeedEvaluation{{clip_info(0, 4), clip_info(0, 1), clip_info(0, 9)}});
    frame();  // evolving is off: the step is still asked for
    const std::vector<Request> sent = link.take_requests();
    ASSERT_EQ(sent.size(), 4u);
    const std::vector<std::size_t> indexes = {4, 1, 9};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(sent[i].is<Request::AutoScoreClip>());
        EXPECT_EQ(std::get<Request::AutoScoreClip>(sent[i].v).clip_ref, (orvel::GenomeRef{77, indexes[i]}));
    }
    EXPECT_TRUE(sent[3].is<Request::EvolveGeneration>());
    EXPECT_EQ(app.engine.pending_acks, before + 3);
}

// A device I/O error drops the port selection but leaves `play` set. Of the three errors that
// follow, the error text shows NoPopulationPath, the newest one shown. OperationNotAvailable is
// only logged to stderr.
TEST_F(AppTest, ErrorRepliesShowTheNewestAndADeviceErrorDropsThePort) {
    launched();
    app.midi_ports = {"A"};
    app.selected_port = 0;
    app.play = true;
    link.reply(std::unexpected(EngineError{EngineError::MidiDeviceIo{"port 'A' not found"}}));
    frame();
    EXPECT_FALSE(app.selected_port);
    EXPECT_TRUE(app.play);
    EXPECT_EQ(app.error_text, "MIDI device I/O error: port 'A' not found");

    link.reply(std::unexpected(EngineError{EngineError::InvalidBpm{0}}));
    link.reply(std::unexpected(EngineError{EngineError::NoPopulationPath{}}));
    ::testing::internal::CaptureStderr();
    link.reply(std::unexpected(EngineError{EngineError::OperationNotAvailable{Request::LoopClips{}}}));
    frame();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(app.error_text, "no population path set");
    EXPECT_NE(err.find("operation not available: "), std::string::npos) << err;
}

// A sequencer error ends the pass: play and now_playing are cleared, but the port stays. The next
// Space therefore starts LoopClips instead of sending StopPlayback.
TEST_F(AppTest, APassEndedByASequencerErrorLeavesNothingPlaying) {
    launched();
    app.midi_ports = {"A"};
    app.selected_port = 0;
    app.play = true;
    app.now_playing = clip_info(117, 0);
    link.reply(std::unexpected(EngineError{EngineError::MidiSequencer{"out of memory while queuing the clip's notes"}}));
    frame();
    EXPECT_FALSE(app.now_playing);
    EXPECT_FALSE(app.play);
    EXPECT_EQ(app.selected_port, 0u);
    EXPECT_EQ(app.error_text, "MIDI sequencer error: out of memory while queuing the clip's notes");

    // Space plays again rather than stopping what no longer plays.
    (void)link.take_requests();
    harness.press_key(GLFW_KEY_SPACE);
    frame();
    EXPECT_EQ(texts(link.take_requests()), std::vector<std::string>{"LoopClips(BestClip)"});
}

// The two identical out-of-memory errors stand for the failed step and the interrupted pass. After
// them evolving is off, nothing is sent, and the next frame shows the Start button. Ctrl+E then
// resumes with a single step, and each GenerationAdvanced adds one more.
TEST_F(AppTest, RunningOutOfMemoryStopsEvolvingForTheUserToStartAgain) {
    // The engine's own reply to the step in flight is an error, and the pass it interrupted
    // ends with the same cause: nothing is asked for, and evolving shows as off.
    const std::string START = std::string(ICON_START_EVOLVING) + "  Start Evolving";
    const EngineError oom{EngineError::MidiSequencer{"out of memory while serving EvolveGeneration"}};
    launched();
    app.midi_ports = {"A"};
    app.selected_port = 0;
    app.play = true;
    app.now_playing = clip_info(3, 0);
    app.evolving = true;
    link.reply(std::unexpected(oom));
    link.reply(std::unexpected(oom));
    frame();
    EXPECT_FALSE(app.evolving);
    EXPECT_FALSE(app.play);
    EXPECT_FALSE(app.now_playing);
    EXPECT_EQ(app.error_text, "MIDI sequencer error: out of memory while serving EvolveGeneration");
    EXPECT_TRUE(link.take_requests().empty());
    frame();
    EXPECT_TRUE(find_item(START)) << "the button offers to start evolving";

    // One press goes on, with one step in flight.
    harness.press_key(GLFW_KEY_E, GLFW_MOD_CONTROL);
    frame();
    EXPECT_TRUE(app.evolving);
    EXPECT_EQ(texts(link.take_requests()), std::vector<std::string>{"EvolveGeneration"});
    link.reply(Response::GenerationAdvanced{GenerationStats{1, 0, 0, 0}});
    frame();
    EXPECT_EQ(texts(link.take_requests()), std::vector<std::string>{"EvolveGeneration"});
}

// With a zero budget, each drain_replies call still applies one reply, in arrival order. With the
// clock moving 1 ms per read, frames end on 7, 11 and 13, taking 4, 4 and then the last 2 replies.
// With a frozen clock, all 987 later replies are taken in one frame.
TEST_F(AppTest, RepliesAreTakenInOrderUntilTheChannelIsEmptyOrTheTimeIsSpent) {
    launched();
    for (std::uint64_t g = 1; g <= 3; ++g) link.reply(Response::GenerationAdvanced{GenerationStats{g, 0, 0, 0}});
    // No time at all: the reply being applied is the last, one a call, in arrival order.
    for (std::uint64_t g = 1; g <= 3; ++g) {
        app.drain_replies(std::chrono::nanoseconds(0));
        ASSERT_TRUE(app.generation_stats);
        EXPECT_EQ(app.generation_stats->generation, g);
    }
    // A frame's time, on a clock 1 ms later at each read: 4 replies, the one that spent it last.
    auto t = std::chrono::steady_clock::now();
    // Each call to this clock moves `t` forward 1 ms before returning it, so each read of the time
    // uses up more of the frame's budget.
    app.hooks.now = [&t] { return t += std::chrono::milliseconds(1); };
    for (std::uint64_t g = 4; g <= 13; ++g) link.reply(Response::GenerationAdvanced{GenerationStats{g, 0, 0, 0}});
    for (const std::uint64_t last : {7u, 11u, 13u}) {
        frame();
        EXPECT_EQ(app.generation_stats->generation, last);
    }
    EXPECT_EQ(app.engine.reply_rx->queued(), 0u);
    // On a clock that stands still, all of a long run.
    app.hooks.now = [&t] { return t; };
    for (std::uint64_t g = 14; g <= 1000; ++g) link.reply(Response::GenerationAdvanced{GenerationStats{g, 0, 0, 0}});
    frame();
    EXPECT_EQ(app.generation_stats->generation, 1000u);
    EXPECT_EQ(app.engine.reply_rx->queued(), 0u);
}

TEST_F(AppTest, RepliesArrivingWhileAFrameTakesRepliesAreTakenInThatFrame) {
    // The engine answers each EvolveGeneration as soon as the frame has sent it, while the
    // frame goes on taking replies: here, as the frame looks at its clock after each reply.
    launched();
    app.evolving = true;
    std::uint64_t answered = 1;
    const auto t = std::chrono::steady_clock::now();
    // This clock does not advance, and each time it is read it answers any new EvolveGeneration
    // with the next generation, up to 3. Replies that arrive during the drain must still be taken
    // in the same frame.
    app.hooks.now = [&] {
        for (const Request& r : link.take_requests()) {
            if (r.is<Request::EvolveGeneration>() && answered < 3)
                link.reply(Response::GenerationAdvanced{GenerationStats{++answered, 0, 0, 0}});
        }
        return t;
    };
    link.reply(Response::GenerationAdvanced{GenerationStats{1, 0, 0, 0}});
    frame();
    EXPECT_EQ(answered, 3u);
    ASSERT_TRUE(app.generation_stats);
    EXPECT_EQ(app.generation_stats->generation, 3u) << "a reply that arrived during the frame was left for the next";
}

// The device error is drained before the keys are handled, so it drops the port first. The Space
// pressed in the same frame then finds no port and sends nothing.
TEST_F(AppTest, RepliesAreAppliedBeforeTheShortcuts) {
    launched();
    app.midi_ports = {"A"};
    app.selected_port = 0;
    link.reply(std::unexpected(EngineError{EngineError::MidiDeviceIo{"gone"}}));
    harness.press_key(GLFW_KEY_SPACE);
    frame();
    EXPECT_TRUE(link.take_requests().empty());
    EXPECT_FALSE(app.play);
}

// Once the engine's channel ends are gone, drain_replies throws FatalError. update instead exits
// the process with code 1 and the message, which EXPECT_EXIT checks in a child process.
TEST_F(AppTest, AVanishedEngineEndsTheProgram) {
    launched();
    link.disconnect();
    try {
        app.drain_replies();
        FAIL() << "no error";
    } catch (const orvel::FatalError& e) {
        EXPECT_EQ(e.message, "engine disconnected");
    }
    Frame f;
    EXPECT_EXIT(app.update(f), ::testing::ExitedWithCode(1), "engine disconnected");
}

// ---- Shortcuts --------------------------------------------------------------------------

TEST_F(AppTest, SpacePlaysAndStopsOnlyWithAPort) {
    // Space does nothing without a port, and Ctrl+Space does nothing at all. Two presses in one
    // frame toggle once, and the next press sends StopPlayback.
    launched();
    harness.press_key(GLFW_KEY_SPACE);
    frame();
    EXPECT_TRUE(link.take_requests().empty());
    EXPECT_FALSE(app.play);

    app.midi_ports = {"A"};
    app.selected_port = 0;
    harness.press_key(GLFW_KEY_SPACE, GLFW_MOD_CONTROL);
    frame();
    EXPECT_TRUE(link.take_requests().empty()) << "Ctrl+Space";

    harness.press_key(GLFW_KEY_SPACE);
    harness.press_key(GLFW_KEY_SPACE);  // twice in one frame acts once
    frame();
    EXPECT_TRUE(app.play);
    harness.press_key(GLFW_KEY_SPACE);
    frame();
    EXPECT_FALSE(app.play);
    EXPECT_EQ(texts(link.take_requests()), (std::vector<std::string>{"LoopClips(BestClip)", "StopPlayback"}));
}

// Only the first Ctrl shortcut in a frame acts, so Ctrl+R does not restart. A second Ctrl+E stops
// evolving without sending anything, and a bare E is ignored.
TEST_F(AppTest, CtrlEvolvesAndOnlyTheFirstKeyActs) {
    launched();
    harness.press_key(GLFW_KEY_E, GLFW_MOD_CONTROL);
    harness.press_key(GLFW_KEY_R, GLFW_MOD_CONTROL);
    frame();
    EXPECT_TRUE(app.evolving);
    EXPECT_EQ(link.starts, 1) << "Ctrl+R in the same frame does nothing";
    EXPECT_EQ(texts(link.take_requests()), std::vector<std::string>{"EvolveGeneration"});

    harness.press_key(GLFW_KEY_E, GLFW_MOD_CONTROL);
    frame();
    EXPECT_FALSE(app.evolving);
    EXPECT_TRUE(link.take_requests().empty());

    harness.press_key(GLFW_KEY_E);  // without Ctrl
    frame();
    EXPECT_FALSE(app.evolving);
}

// Ctrl+R runs the start hook again and clears evolving. With no port selected, the requests are
// the same eight a launch sends.
TEST_F(AppTest, CtrlRRestarts) {
    launched();
    app.evolving = true;
    harness.press_key(GLFW_KEY_R, GLFW_MOD_CONTROL);
    frame();
    EXPECT_EQ(link.starts, 2);
    EXPECT_FALSE(app.evolving);
    EXPECT_EQ(texts(link.take_requests()),
              concat({"AutoEvaluateNext(100)", "StopPlayback", "GetMidiOutputPorts", "UnsetMidiOutputPort"},
                     CHAN_MAP_ONE_LANE));
}

// Ctrl+S asks for the current clip only while playing. Ctrl+Q needs a stash. The first press sends
// LoopNext with the very pointer held in stashed_clip and awaits one Ack. A second press while
// stash_queued is set sends nothing.
TEST_F(AppTest, CtrlSStashesOnlyWhilePlayingAndCtrlQQueuesOnce) {
    launched();
    harness.press_key(GLFW_KEY_S, GLFW_MOD_CONTROL);
    frame();
    EXPECT_TRUE(link.take_requests().empty());
    app.play = true;
    harness.press_key(GLFW_KEY_S, GLFW_MOD_CONTROL);
    frame();
    EXPECT_EQ(texts(link.take_requests()), std::vector<std::string>{"GetCurrentClip"});

    harness.press_key(GLFW_KEY_Q, GLFW_MOD_CONTROL);
    frame();
    EXPECT_TRUE(link.take_requests().empty()) << "nothing stashed";

    app.stashed_clip = some_clip();
    const std::uint32_t acks = app.engine.pending_acks;
    harness.press_key(GLFW_KEY_Q, GLFW_MOD_CONTROL);
    frame();
    harness.press_key(GLFW_KEY_Q, GLFW_MOD_CONTROL);
    frame();
    const std::vector<Request> sent = link.take_requests();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].is<Request::LoopNext>());
    EXPECT_EQ(std::get<Request::LoopNext>(sent[0].v).clip, app.stashed_clip) << "shared, not copied";
    EXPECT_TRUE(app.stash_queued);
    EXPECT_EQ(app.engine.pending_acks, acks + 1);
}

TEST_F(AppTest, ShortcutsIgnoreKeyboardFocus) {
    launched();
    app.midi_ports = {"A"};
    app.selected_port = 0;
    // SetKeyboardFocusHere runs only in frame 0. After three frames the field holds the keyboard,
    // and Space must still act as a shortcut rather than be taken as typing.
    char text[16] = "";
    auto with_text_field = [&](Frame& f) {
        app.update(f);
        ImGui::Begin("typing");
        if (harness.frames() == 0) ImGui::SetKeyboardFocusHere();
        ImGui::InputText("##field", text, sizeof text);
        ImGui::End();
    };
    harness.run(with_text_field, 3);
    ASSERT_TRUE(ImGui::GetIO().WantTextInput) << "the text field has the keyboard";
    harness.press_key(GLFW_KEY_SPACE);
    harness.frame(with_text_field);
    EXPECT_TRUE(app.play);
    EXPECT_EQ(texts(link.take_requests()), std::vector<std::string>{"LoopClips(BestClip)"});
}

// ---- Layout -----------------------------------------------------------------------------

ImGuiWindow* window_named(const std::string& name) { return ImGui::FindWindowByName(name.c_str()); }

// Two frames let ImGui settle the window sizes before positions are read. The central panel runs
// from under the menu bar, one frame height, to the top of the status panel. The status panel
// fills the 800-wide, 600-high display at the bottom, and its height adds its 4-pixel padding
// above and below.
TEST_F(AppTest, PanelsFillTheWindowAndEveryFrameAsksForTheNext) {
    launched();
    harness.run(draw, 2);
    const Frame f = frame();
    EXPECT_TRUE(f.repaint_requested());

    ImGuiWindow* status = window_named("##status_panel");
    ImGuiWindow* central = window_named("##central_panel");
    ASSERT_TRUE(status && central);
    const float menu_height = ImGui::GetFrameHeight();
    EXPECT_FLOAT_EQ(central->Pos.y, menu_height);
    EXPECT_FLOAT_EQ(central->Pos.y + central->Size.y, status->Pos.y);
    EXPECT_FLOAT_EQ(status->Pos.y + status->Size.y, 600.0f);
    EXPECT_FLOAT_EQ(status->Size.x, 800.0f);
    EXPECT_FLOAT_EQ(status->Size.y, ImGui::GetFrameHeight() + 8.0f);
    EXPECT_EQ(status->WindowPadding.x, 8.0f);
    EXPECT_EQ(status->WindowPadding.y, 4.0f);
    EXPECT_EQ(central->WindowPadding.x, 10.0f);
    EXPECT_EQ(central->WindowPadding.y, 10.0f);
}

// The window is 420 by 480 and centred, so its position is (400 − 210, 300 − 240) = (190, 60). A
// 100-pixel drag on the title bar must leave it there.
TEST_F(AppTest, AboutWindowIsFixedAndCentredAndCloses) {
    launched();
    app.about_open = true;
    harness.run(draw, 3);
    ImGuiWindow* about = window_named("About Cantovia");
    ASSERT_TRUE(about);
    EXPECT_EQ(about->Size.x, 420.0f);
    EXPECT_EQ(about->Size.y, 480.0f);
    EXPECT_FLOAT_EQ(about->Pos.x + 210.0f, 400.0f);
    EXPECT_FLOAT_EQ(about->Pos.y + 240.0f, 300.0f);

    // Dragging the title bar does not move it.
    const ImVec2 grab(about->Pos.x + 40.0f, about->Pos.y + 5.0f);
    harness.move_mouse(grab);
    harness.mouse_button(true);
    frame();
    harness.move_mouse(ImVec2(grab.x - 100.0f, grab.y + 50.0f));
    frame();
    harness.mouse_button(false);
    frame();
    EXPECT_FLOAT_EQ(about->Pos.x + 210.0f, 400.0f);
    EXPECT_FLOAT_EQ(about->Pos.y + 240.0f, 300.0f);
    EXPECT_TRUE(app.about_open);

    // The close button in the title bar.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float button = ImGui::GetFontSize();
    // The close button's centre is taken from the style: one frame padding in from the right edge
    // and from the top, plus half a button, whose size is the font size.
    harness.move_mouse(ImVec2(about->Pos.x + about->Size.x - style.FramePadding.x - button * 0.5f,
                              about->Pos.y + style.FramePadding.y + button * 0.5f));
    harness.mouse_button(true);
    frame();
    harness.mouse_button(false);
    frame();
    EXPECT_FALSE(app.about_open);
}

// The error window is centred to within half a pixel and cannot be closed, moved, resized or
// collapsed from the window itself. Clearing error_text makes it inactive within two frames. ImGui
// keeps the window object, so the pointer can still be read.
TEST_F(AppTest, ErrorWindowIsCentredWithoutCloseButton) {
    launched();
    app.error_text = "MIDI device I/O error: x";
    harness.run(draw, 3);
    ImGuiWindow* error = window_named(std::string(ICON_ERROR) + "  Error");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->Active);
    EXPECT_FALSE(error->HasCloseButton);
    EXPECT_TRUE(error->Flags & ImGuiWindowFlags_NoMove);
    EXPECT_TRUE(error->Flags & ImGuiWindowFlags_NoResize);
    EXPECT_TRUE(error->Flags & ImGuiWindowFlags_NoCollapse);
    EXPECT_NEAR(error->Pos.x + error->Size.x * 0.5f, 400.0f, 0.5f);
    EXPECT_NEAR(error->Pos.y + error->Size.y * 0.5f, 300.0f, 0.5f);

    app.error_text.reset();
    harness.run(draw, 2);
    EXPECT_FALSE(error->Active);
}

// Cancel, passed as (true, false), closes the editor, keeps the old ranges and does not restart.
// Apply, passed as (false, true), copies the emptied edit list and restarts, so the new config has
// no cc. With (false, false) the editor stays open.
TEST_F(AppTest, CcEditorWindowAndItsButtons) {
    launched();
    app.cc_ranges = {CcRange{0, 1, 2, 3}};
    app.cc_ranges_edit = {};
    app.cc_editor_open = true;
    harness.run(draw, 2);
    ImGuiWindow* editor = window_named(std::string(ICON_CC_EDITOR) + "  MIDI CC Editor");
    ASSERT_TRUE(editor);
    EXPECT_TRUE(editor->HasCloseButton);
    EXPECT_FALSE(editor->Flags & (ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize));

    app.finish_cc_editor(true, false);  // Cancel
    EXPECT_FALSE(app.cc_editor_open);
    EXPECT_EQ(app.cc_ranges, std::vector<CcRange>{(CcRange{0, 1, 2, 3})});
    EXPECT_EQ(link.starts, 1);

    app.cc_editor_open = true;
    app.finish_cc_editor(false, true);  // Apply with an emptied list
    EXPECT_FALSE(app.cc_editor_open);
    EXPECT_TRUE(app.cc_ranges.empty());
    EXPECT_EQ(link.starts, 2);
    EXPECT_TRUE(app.engine.config->cc.empty());

    app.cc_editor_open = true;
    app.finish_cc_editor(false, false);
    EXPECT_TRUE(app.cc_editor_open);
}

}  // namespace
}  // namespace cantovia

// ---- With the real engine thread ------------------------------------------------------

namespace cantovia {
namespace {

// Takes replies until `done` holds; false after two minutes (the work awaited is bounded: only
// a fault takes that long, however busy the machine).
template <class Pred>
bool drain_until(App& app, Pred done) {
    // The deadline turns a hang into a failure. yield gives the engine thread a chance to run
    // between drains.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        app.drain_replies();
        std::this_thread::yield();
    }
    return true;
}

TEST(AppWithEngine, LaunchPlayAndCloseWhilePlaying) {
    unsetenv("CANTOVIA_CONFIG");
    // The backend shares this log with the test, so ports, connections and sent messages can be
    // checked from outside the engine thread.
    auto midi = std::make_shared<FakeMidiLog>();
    midi->set_ports({"Synth:Synth Port 128:0"});
    auto app = std::make_unique<App>(AppHooks{[midi] { return std::make_unique<FakeBackend>(midi); }, {}});
    app->start_engine();

    // The start-up evolution runs to its 100th generation; every awaited Ack arrives.
    ASSERT_TRUE(drain_until(*app, [&] {
        // Launch sends AutoEvaluateNext(100), so the wait ends at generation 100 with every
        // awaited Ack received.
        return app->generation_stats && app->generation_stats->generation == 100 && app->engine.pending_acks == 0;
    }));
    EXPECT_EQ(app->midi_ports, std::vector<std::string>{"Synth:Synth Port 128:0"});
    EXPECT_FALSE(app->error_text);

    // A port and a restart: the new engine connects to it.
    app->selected_port = 0;
    // With port 0 selected, the restart sends SetMidiOutputPort, and the log shows the connection
    // once its Ack is in.
    app->restart_engine();
    ASSERT_TRUE(drain_until(*app, [&] { return app->engine.pending_acks == 0; }));
    EXPECT_EQ(midi->connected_ports(), std::vector<std::string>{"Synth:Synth Port 128:0"});

    // Clips that would play for a day: a close that waited for the pass to end would never
    // come back, however fast the machine.
    orvel::ClipGenome day;
    day.clip = {*orvel::Instruction::parse("n 0 @60 mf 1t"), *orvel::Instruction::parse("+ 10000000t")};
    // A direct send does not count an Ack, so the test adds the one it waits for.
    app->engine.send(Request::UpdatePopulation{std::vector<orvel::ClipGenome>(4, day)});
    ++app->engine.pending_acks;
    ASSERT_TRUE(drain_until(*app, [&] { return app->engine.pending_acks == 0; }));
    app->engine.send(Request::LoopClips{ClipSelector::BestClip});
    app->play = true;
    ASSERT_TRUE(drain_until(*app, [&] { return app->now_playing.has_value(); }));
    ASSERT_TRUE(midi->wait_for_sent(1));

    // Closing: the stop flag ends the playback at once, the thread is joined, the port is closed.
    auto closed = std::async(std::launch::async, [&] { app.reset(); });
    if (closed.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "closing waits for the playing clip";
        std::fflush(stdout);
        std::_Exit(1);  // the close cannot be undone: end here instead of hanging
    }
    // After the close, every connection the backend opened has been closed.
    EXPECT_EQ(midi->open_connections(), 0u);
}

}  // namespace
}  // namespace cantovia
