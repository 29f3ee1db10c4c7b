// The App's link to the engine: defaults, engine start, shutdown, sending, the channel map.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <random>
#include <system_error>
#include <utility>

#include "engine/engine.hpp"
#include "ga.hpp"
#include "gui/app.hpp"
#include "sequencer.hpp"

namespace cantovia {

namespace {

// A float drawn from [lo, hi): 24 random bits scaled, kept below `hi` after rounding.
float uniform(float lo, float hi) {
    const float unit = static_cast<float>(orvel::rng()() >> 40) * 0x1p-24f;
    const float x = unit * (hi - lo) + lo;
    return x < hi ? x : std::nextafter(hi, lo);
}

std::size_t uniform_int(std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(orvel::rng());
}

std::uint8_t note_number(std::size_t row) { return NOTE_NAMES[std::min<std::size_t>(row, NOTE_NAMES.size() - 1)].midi; }

orvel::Note scale_note(std::size_t scale_row, std::size_t key_row) {
    const orvel::Note::Kind kind = SCALES[std::min<std::size_t>(scale_row, SCALES.size() - 1)].kind;
    const std::uint8_t root = note_number(key_row);
    if (kind == orvel::Note::Kind::Raw) return orvel::Note::make_raw(static_cast<std::int8_t>(root));
    return orvel::Note::make_scale(kind, root, 0);
}

}  // namespace

std::uint32_t tempo_from_bpm(float bpm) {
    if (!(bpm > 0.0f)) return 0;  // negative, zero, NaN
    if (bpm >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(bpm);
}

// ---- App ---------------------------------------------------------------------------------

App::App(AppHooks hooks_) : hooks(std::move(hooks_)) {}

App::App(std::shared_ptr<std::atomic<bool>> stop_flag, AppHooks hooks_) : hooks(std::move(hooks_)) {
    if (stop_flag) engine.stop_flag = std::move(stop_flag);
}

App::~App() {
    if (dropped_) return;
    dropped_ = true;
    // A destructor cannot end the program by throwing; a failure is still reported.
    try {
        if (engine.thread) shutdown_engine();
    } catch (const orvel::FatalError& e) {
        std::cerr << e.message << '\n';
    }
    if (engine.thread && engine.thread->joinable()) engine.thread->detach();
    // Everything else (channel ends, shares of the flag, the configuration and the
    // stashed clip, lists, texts) goes with the members.
}

orvel::Config App::default_config() const {
    const std::size_t active = std::clamp<std::size_t>(lanes, 1, 4);
    orvel::Config cfg;
    cfg.send_clock = send_midi_clock;
    cfg.midi_ver = 10;
    cfg.cc.reserve(cc_ranges.size());
    for (const CcRange& r : cc_ranges) cfg.cc.emplace_back(r.lane, r.control, std::pair{r.min, r.max});
    cfg.channels = {0, static_cast<std::uint8_t>(active - 1)};
    cfg.beats_per_bar = min_note_len;
    for (std::size_t lane = 0; lane < active; ++lane) {
        cfg.note_scale.push_back(scale_note(lane_scale[lane], lane_key[lane]));
        cfg.note_min.push_back(orvel::Note::make_raw(static_cast<std::int8_t>(note_number(lane_note_min[lane]))));
        cfg.note_max.push_back(orvel::Note::make_raw(static_cast<std::int8_t>(note_number(lane_note_max[lane]))));
    }
    // The random draws, in this order.
    cfg.chord_weight = uniform(0.7f, 1.85f);
    cfg.melody_weight = uniform(0.7f, 1.85f);
    const float rest_factor = uniform(0.4f, 0.7f);
    cfg.rest_weight = -rest_factor * (cfg.chord_weight + cfg.melody_weight);
    cfg.dup_weight = uniform(-1.3f, 0.4f);
    cfg.chan_balance_weight = uniform(0.5f, 1.5f);
    cfg.harmony_table = orvel::default_harmony_table();
    cfg.skip_allocated = false;
    cfg.clip_init_len = uniform_int(20, 29);
    cfg.clip_tail = orvel::Duration::beats(uniform_int(1, 2), 1);
    cfg.clip_fixed_len = true;
    cfg.song_continue = false;
    cfg.population_size = uniform_int(20, 49);
    cfg.mutation_probability = temperature / 100.0f * 0.5f;
    cfg.tournament_size = uniform_int(2, 3);
    cfg.population_path.clear();
    return cfg;
}

void App::start_engine() {
    // 1.-2.
    engine.stop_flag->store(false);
    engine.pending_acks = 0;
    auto [request_tx, request_rx] = make_channel<Request>();
    auto [reply_tx, reply_rx] = make_channel<Reply>();

    // 3.-5. The record: settings and draws, then the file named by CANTOVIA_CONFIG.
    orvel::Config record = orvel::config_from_env(default_config(), std::getenv("CANTOVIA_CONFIG"));
    orvel::check_config(record);
    auto cfg = std::make_shared<const orvel::Config>(std::move(record));
    const std::uint32_t tempo = tempo_from_bpm(bpm);

    // 6. The population, here on this thread.
    orvel::ClipGenome blueprint;
    blueprint.cfg = cfg;
    orvel::GeneticAlgorithm ga = orvel::GeneticAlgorithm::new_(blueprint, cfg->population_size, cfg->mutation_probability);

    // 7. The tempo, checked after the population.
    orvel::Result<orvel::TickClock> clock = orvel::TickClock::new_(tempo);
    if (!clock) throw orvel::FatalError{clock.error()};

    // 8.-9. The engine state and its thread.
    Engine state(engine.stop_flag, std::move(ga), cfg, hooks.make_backend ? hooks.make_backend() : nullptr, *clock,
                 orvel::Sequencer::new_(cfg->send_clock, cfg->midi_ver));
    std::thread thread;
    try {
        thread = hooks.spawn ? hooks.spawn(std::move(state), std::move(request_rx), std::move(reply_tx))
                             : spawn_engine(std::move(state), std::move(request_rx), std::move(reply_tx));
    } catch (const std::system_error& e) {
        throw orvel::FatalError{std::string("failed to spawn thread: ") + e.what()};
    }

    // 10. The new link; a former thread still held is let go.
    engine.request_tx = std::move(request_tx);
    engine.reply_rx = std::move(reply_rx);  // drops what the former engine left unread
    if (engine.thread && engine.thread->joinable()) engine.thread->detach();
    engine.thread = std::move(thread);
    engine.config = std::move(cfg);

    // 11. Playback state; the stash, the ports, the selection, the error and the settings stay.
    play = false;
    evolving = false;
    generation_stats.reset();
    now_playing.reset();
    stash_queued = false;

    // 12.-14. The first requests.
    engine.send(Request::AutoEvaluateNext{100});
    if (selected_port) {
        if (*selected_port < midi_ports.size()) {
            engine.send(Request::SetMidiOutputPort{midi_ports[*selected_port]});
            ++engine.pending_acks;
        }
    } else {
        engine.send(Request::StopPlayback{});
        play = false;
        engine.send(Request::GetMidiOutputPorts{});
        engine.send(Request::UnsetMidiOutputPort{});
        ++engine.pending_acks;
    }
    send_chan_map();
}

void App::shutdown_engine() {
    engine.stop_flag->store(true);
    std::optional<orvel::FatalError> send_failure;
    try {
        engine.send(Request::Shutdown{});
    } catch (const orvel::FatalError& e) {
        send_failure = e;
    }
    // The thread is waited for even when the engine was already gone, so that none is
    // left running; how it ended is not looked at.
    std::optional<std::thread> thread = std::move(engine.thread);
    engine.thread.reset();
    if (thread && thread->joinable()) {
        try {
            thread->join();
        } catch (const std::system_error& e) {
            thread->detach();
            throw orvel::FatalError{std::string("failed to wait for the engine thread: ") + e.what()};
        }
    }
    if (send_failure) throw std::move(*send_failure);
}

void App::send_chan_map() {
    const std::size_t active = std::clamp<std::size_t>(lanes, 1, 4);
    for (std::uint8_t lane = 0; lane < 4; ++lane) {
        engine.send(Request::InsertChanMap{lane, lane_channel[lane % active]});
        ++engine.pending_acks;
    }
}

// ---- EngineHandle ------------------------------------------------------------------------

void EngineHandle::send(Request request) {
    if (!request_tx) throw orvel::FatalError{"failed to send request: the engine has not been started"};
    if (request_tx->receiver_gone())
        throw orvel::FatalError{"failed to send request " + orvel::debug_line(fmt_debug(request)) +
                                ": the engine is gone"};
    if (!request_tx->send(std::move(request))) throw orvel::FatalError{"failed to send request: the engine is gone"};
}

}  // namespace cantovia
