// The window's state (`App`), its link to the running engine (`EngineHandle`), the note
// and scale tables behind the pickers, and the functions that draw the window's regions.
//
// One `App` lives on the main thread. It is built with its defaults, started once
// (`start_engine`) before the window opens, then driven by `update` once per frame:
//
//     App app(AppHooks{[] { return std::make_unique<AlsaBackend>(); }});
//     app.start_engine();                      // throws orvel::FatalError
//     ... every frame: app.update(frame);      // inside an ImGui frame
//
// A restart is `shutdown_engine()` followed by `start_engine()` (`restart_engine()` does
// both). Failures that end the program throw orvel::FatalError; `update` is the edge for
// those raised inside a frame: it prints the message on standard error and exits with 1.
//
// Region functions: `update` lays out the window and calls the functions below for the
// contents; their helpers are free functions in the region's own files.
//   menus.cpp            menu_bar, menu_bar_buttons, file_menu, help_menu, status_bar
//   dialogs.cpp          about_window_body, cc_editor_body, error_window_body
//   central_panel.cpp    central_panel, midi_config_section, playback_section
//   evolution_panel.cpp  evolution_section
// All of them draw into the current ImGui window and return nothing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/channel.hpp"
#include "engine/engine.hpp"
#include "engine/messages.hpp"
#include "engine/midi_backend.hpp"
#include "evolve.hpp"
#include "units.hpp"

namespace cantovia {

class Frame;

// ---- Tables ----------------------------------------------------------------------------

struct NoteName {
    std::string_view name;
    std::uint8_t midi;
};

// Row i: pitch class i mod 12 (sharps only), octave i / 12 + 1, MIDI note 24 + i.
inline constexpr std::array<NoteName, 72> NOTE_NAMES = {{
    {"C1", 24}, {"C#1", 25}, {"D1", 26}, {"D#1", 27}, {"E1", 28}, {"F1", 29},
    {"F#1", 30}, {"G1", 31}, {"G#1", 32}, {"A1", 33}, {"A#1", 34}, {"B1", 35},
    {"C2", 36}, {"C#2", 37}, {"D2", 38}, {"D#2", 39}, {"E2", 40}, {"F2", 41},
    {"F#2", 42}, {"G2", 43}, {"G#2", 44}, {"A2", 45}, {"A#2", 46}, {"B2", 47},
    {"C3", 48}, {"C#3", 49}, {"D3", 50}, {"D#3", 51}, {"E3", 52}, {"F3", 53},
    {"F#3", 54}, {"G3", 55}, {"G#3", 56}, {"A3", 57}, {"A#3", 58}, {"B3", 59},
    {"C4", 60}, {"C#4", 61}, {"D4", 62}, {"D#4", 63}, {"E4", 64}, {"F4", 65},
    {"F#4", 66}, {"G4", 67}, {"G#4", 68}, {"A4", 69}, {"A#4", 70}, {"B4", 71},
    {"C5", 72}, {"C#5", 73}, {"D5", 74}, {"D#5", 75}, {"E5", 76}, {"F5", 77},
    {"F#5", 78}, {"G5", 79}, {"G#5", 80}, {"A5", 81}, {"A#5", 82}, {"B5", 83},
    {"C6", 84}, {"C#6", 85}, {"D6", 86}, {"D#6", 87}, {"E6", 88}, {"F6", 89},
    {"F#6", 90}, {"G6", 91}, {"G#6", 92}, {"A6", 93}, {"A#6", 94}, {"B6", 95},
}};

struct ScaleName {
    std::string_view name;
    orvel::Note::Kind kind;  // Raw: the key's plain note number
};

inline constexpr std::array<ScaleName, 6> SCALES = {{
    {"Major", orvel::Note::Kind::Maj},
    {"Natural Minor", orvel::Note::Kind::Min},
    {"Harmonic Minor", orvel::Note::Kind::HMin},
    {"Melodic Minor", orvel::Note::Kind::MMin},
    {"Phrygian", orvel::Note::Kind::Phr},
    {"Chromatic", orvel::Note::Kind::Raw},
}};

// The modifier name in shortcut hints: "Shortcut: " + SHORTCUT_MODIFIER + "+R".
inline constexpr std::string_view SHORTCUT_MODIFIER = "CTRL";

// ---- Records ---------------------------------------------------------------------------

// One controller range random clips may contain; a new entry is (0, 0, 0, 127).
struct CcRange {
    std::uint8_t lane = 0;  // counted from 0
    std::uint8_t control = 0;
    std::uint8_t min = 0;
    std::uint8_t max = 127;
    friend bool operator==(const CcRange&, const CcRange&) = default;
};

// A new MIDI backend for each engine start (the program: AlsaBackend; tests: FakeBackend).
using BackendFactory = std::function<std::unique_ptr<MidiBackend>()>;
// Starts the engine thread (default: `spawn_engine`). Tests may keep the channel ends
// instead and return a thread that is not joinable: the App then talks to the test.
using EngineSpawner = std::function<std::thread(Engine, Receiver<Request>, Sender<Reply>)>;

struct AppHooks {
    BackendFactory make_backend;
    EngineSpawner spawn;  // empty: spawn_engine
    // The clock a frame's reply budget is measured on (empty: steady_clock).
    std::function<std::chrono::steady_clock::time_point()> now = {};
};

// The user interface's end of the running engine.
struct EngineHandle {
    std::optional<Sender<Request>> request_tx;
    std::optional<Receiver<Reply>> reply_rx;
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::thread> thread;
    std::shared_ptr<const orvel::Config> config;  // null until the first start
    std::uint32_t pending_acks = 0;

    // Puts the request into the request channel; never waits. Throws orvel::FatalError
    // when no engine listens any more.
    void send(Request request);
};

struct App {
    std::optional<std::size_t> selected_port;           // index into midi_ports
    std::optional<GenerationStats> generation_stats;
    std::optional<std::uint64_t> stashed_generation;
    std::optional<ClipInfo> now_playing;
    EngineHandle engine;
    std::vector<std::string> midi_ports;
    std::vector<CcRange> cc_ranges;
    std::vector<CcRange> cc_ranges_edit;                // the MIDI CC Editor's working copy
    std::optional<std::string> error_text;
    std::size_t lanes = 1;                              // 1 to 4
    std::size_t min_note_len = 4;                       // N of 1/N: 1, 2, 4, 8, 16, 32, 64
    SharedClip stashed_clip;                            // null: none
    std::array<std::size_t, 4> lane_key{38, 38, 38, 38};         // NOTE_NAMES rows ("D4")
    std::array<std::size_t, 4> lane_scale{1, 1, 1, 1};           // SCALES rows ("Natural Minor")
    std::array<std::size_t, 4> lane_note_min{0, 0, 0, 0};        // NOTE_NAMES rows ("C1")
    std::array<std::size_t, 4> lane_note_max{71, 71, 71, 71};    // NOTE_NAMES rows ("B6")
    std::array<std::uint8_t, 4> lane_channel{0, 1, 2, 3};        // counted from 0
    float bpm = 120.0f;
    float temperature = 20.0f;                          // percent, 0 to 100
    bool send_midi_clock = false;
    bool play = false;
    bool evolving = false;
    bool stash_queued = false;
    bool about_open = false;
    bool cc_editor_open = false;

    AppHooks hooks;

    // The defaults, with a stop flag of its own or the given one. No engine yet.
    explicit App(AppHooks hooks);
    App(std::shared_ptr<std::atomic<bool>> stop_flag, AppHooks hooks);
    // `App::drop`: shuts the engine down (joined), then releases everything.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- app_engine.cpp: the engine link ------------------------------------------------
    // The configuration record from the settings and fresh random draws (before the file).
    orvel::Config default_config() const;
    // Builds and starts a new engine and sends the first requests. Throws orvel::FatalError.
    void start_engine();
    // Sets the stop flag, sends `Shutdown`, waits for the engine thread. Throws
    // orvel::FatalError when the engine was already gone.
    void shutdown_engine();
    void restart_engine() {
        shutdown_engine();
        start_engine();
    }
    // `InsertChanMap` for lanes 0 to 3 (lane n: the channel of lane n mod lanes); +4 acks.
    void send_chan_map();

    // ---- app.cpp: the frame -------------------------------------------------------------
    // One frame: replies, shortcuts, layout, repaint request. Runs inside an ImGui frame.
    void update(Frame& frame);
    // The parts of a frame, in that order.
    // Takes replies in arrival order until the channel is empty or `budget` has passed;
    // the reply being applied then is the last. Throws orvel::FatalError when the channel is
    // empty and the engine gone.
    void drain_replies(std::chrono::nanoseconds budget = REPLY_BUDGET);
    // A frame's time for replies: a quarter of a 60 Hz frame.
    static constexpr std::chrono::microseconds REPLY_BUDGET{4'000};
    void apply_reply(Reply reply);
    void read_shortcuts(const Frame& frame);
    void layout(Frame& frame);
    // After the MIDI CC Editor window: Cancel closes it; Apply closes it, commits the
    // working copy and restarts the engine.
    void finish_cc_editor(bool cancel, bool apply);

    // ---- menus.cpp ----------------------------------------------------------------------
    // The top panel's content: the main menu bar with `menu_bar_buttons` inside.
    void menu_bar(Frame& frame);
    void menu_bar_buttons(Frame& frame);
    void file_menu(Frame& frame);  // "Quit": frame.request_close()
    static void help_menu(bool& about_open);
    // The bottom panel's content.
    static void status_bar(const std::optional<std::size_t>& selected_port, bool play, bool evolving);

    // ---- dialogs.cpp: window contents (the windows themselves are drawn by `layout`) ---
    static void about_window_body(const std::shared_ptr<const orvel::Config>& config, float bpm);
    // Sets `cancel` / `apply` when those buttons are clicked; `layout` acts on them.
    static void cc_editor_body(std::size_t lanes, std::vector<CcRange>& cc_ranges_edit, bool& cancel, bool& apply);
    // Its OK button clears `error_text`.
    static void error_window_body(std::optional<std::string>& error_text);

    // ---- central_panel.cpp, evolution_panel.cpp ------------------------------------------
    // The central panel's content: a vertical scroll area filling the panel (inside its
    // 10-point margin) with the three sections below.
    void central_panel();
    void midi_config_section();
    void playback_section();
    void evolution_section();

private:
    bool dropped_ = false;
};

// `bpm` as the engine's tempo: the fraction cut off, negative and NaN 0, at most 2^32 - 1.
std::uint32_t tempo_from_bpm(float bpm);

// What Apply in the MIDI CC Editor commits: a copy of the edited list with each entry's
// min and max values in order, since the editor lets them cross (dialogs.cpp).
std::vector<CcRange> commit_cc_ranges(const std::vector<CcRange>& edited);

}  // namespace cantovia
