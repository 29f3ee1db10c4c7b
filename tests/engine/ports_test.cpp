// The MIDI output port requests, through a running engine: on the fake backend with
// scripted ports, and on the real ALSA backend of a machine without a sequencer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "engine/alsa_backend.hpp"
#include "support/address_limit.hpp"
#include "support/engine_harness.hpp"
#include "support/midi_replay.hpp"

namespace cantovia {
namespace {

// The two scripted port names in full; the fixture lists them in this order, and SetMidiOutputPort
// accepts only these exact strings.
const std::string THROUGH = "Midi Through:Midi Through Port-0 14:0";
const std::string SYNTH = "Synth:Synth Port 128:0";

// True only for a success reply holding T; the short-circuit makes an error reply false without
// looking at its type.
template <class T>
bool is(const Reply& r) {
    return r && r->is<T>();
}

// Gives the cause text of a MidiDeviceIo error; a success or any other error records a non-fatal
// failure and yields an empty string, so the caller's EXPECT_EQ fails as well.
std::string device_error(const Reply& r) {
    if (r || !r.error().is<EngineError::MidiDeviceIo>()) {
        ADD_FAILURE() << "not a MidiDeviceIo reply: " << orvel::debug_line(fmt_debug(r));
        return {};
    }
    return std::get<EngineError::MidiDeviceIo>(r.error().v).cause;
}

orvel::Config small_config() {
    orvel::Config c = default_test_config();
    c.population_size = 4;
    c.clip_tail = orvel::Duration::ticks(0);
    return c;
}

struct Ports : ::testing::Test {
    EngineHarness h{small_config(), 3000};
    // Scripted before every test, so each test starts with these two ports listed and no client or
    // connection open.
    void SetUp() override { h.midi->set_ports({THROUGH, SYNTH}); }
};

TEST_F(Ports, ListsThePortsInOrderAndKeepsOneListingClient) {
    // Two listings in a row check that the second replaces the first client rather than adding
    // one.
    for (int i = 0; i < 2; ++i) {
        const Reply r = h.call(Request::GetMidiOutputPorts{});
        ASSERT_TRUE(is<Response::MidiOutputPorts>(r));
        EXPECT_EQ(std::get<Response::MidiOutputPorts>(r->v).ports, (std::vector<std::string>{THROUGH, SYNTH}));
        EXPECT_EQ(h.midi->open_clients(), 1u);  // the second listing replaced the first client
    }
    // The new client is opened and listed before the old one is closed: open #2 comes ahead of
    // close #1.
    EXPECT_EQ(h.midi->events(), (std::vector<std::string>{"open #1", "list #1", "open #2", "close #1", "list #2"}));
}

TEST_F(Ports, SetNeedsTheExactListedName) {
    // Each name differs from SYNTH in one way: case, a trailing space, the port number, a missing
    // suffix, or nothing at all.
    const std::string near_misses[] = {"synth:Synth Port 128:0", "Synth:Synth Port 128:0 ", "Synth:Synth Port 128:1",
                                       "Synth:Synth Port", ""};
    for (const auto& name : near_misses) {
        SCOPED_TRACE(name);
        const Reply r = h.call(Request::SetMidiOutputPort{name});
        EXPECT_EQ(device_error(r), "port '" + name + "' not found");
        EXPECT_EQ(r.error().to_text(), "MIDI device I/O error: port '" + name + "' not found");
        // A rejected name leaves nothing open behind it.
        EXPECT_EQ(h.midi->open_clients(), 0u);
        EXPECT_EQ(h.midi->open_connections(), 0u);
    }
    EXPECT_TRUE(is<Response::Ack>(h.call(Request::SetMidiOutputPort{SYNTH})));
    EXPECT_EQ(h.midi->connected_ports(), (std::vector<std::string>{SYNTH}));
}

TEST_F(Ports, SetUsesTheListingClientOrOpensItsOwn) {
    ASSERT_TRUE(is<Response::MidiOutputPorts>(h.call(Request::GetMidiOutputPorts{})));
    ASSERT_TRUE(is<Response::Ack>(h.call(Request::SetMidiOutputPort{SYNTH})));
    EXPECT_EQ(h.midi->open_clients(), 0u);  // the listing client became the connection
    // The same name again: a new client and connection first, then the old one closed.
    ASSERT_TRUE(is<Response::Ack>(h.call(Request::SetMidiOutputPort{SYNTH})));
    // The first set reuses client #1, lists on it again and connects. The second set builds #2
    // completely before closing #1, so a connection exists throughout.
    EXPECT_EQ(h.midi->events(), (std::vector<std::string>{"open #1", "list #1", "list #1", "connect #1 " + SYNTH,
                                                          "open #2", "list #2", "connect #2 " + SYNTH, "close #1"}));
    EXPECT_EQ(h.midi->open_connections(), 1u);
}

TEST_F(Ports, FailedSetKeepsTheOldConnectionAndNoListingClient) {
    ASSERT_TRUE(is<Response::Ack>(h.call(Request::SetMidiOutputPort{THROUGH})));
    const char* failures[] = {"invalid port", "could not create ALSA output port",
                              "could not create ALSA output subscription"};
    for (const char* text : failures) {
        SCOPED_TRACE(text);
        // A fresh listing before each attempt gives the set a listing client to take, so the check
        // at 95 shows that the client is released on failure too.
        ASSERT_TRUE(is<Response::MidiOutputPorts>(h.call(Request::GetMidiOutputPorts{})));
        // Each failure text is injected at connect and must come back unchanged as the cause.
        h.midi->fail_connect(std::string(text));
        EXPECT_EQ(device_error(h.call(Request::SetMidiOutputPort{SYNTH})), text);
        h.midi->fail_connect(std::nullopt);
        EXPECT_EQ(h.midi->connected_ports(), (std::vector<std::string>{THROUGH}));
        EXPECT_EQ(h.midi->open_clients(), 0u);
    }
    // Playback still goes to the old port.
    auto g = std::make_shared<orvel::ClipGenome>();
    g->clip = program({"n 0 @60 mf 1t", "+ 2t"});
    ASSERT_TRUE(is<Response::Ack>(h.call(Request::LoopNext{g})));
    ASSERT_TRUE(h.send(Request::LoopClips{ClipSelector::BestClip}));
    // Waits until two messages are out, so the checks at 105 cover real traffic and not an empty
    // log.
    ASSERT_TRUE(h.midi->wait_for_sent(2));
    ASSERT_TRUE(h.send(Request::StopPlayback{}));
    (void)h.collect_until([](const Reply& r) { return is<Response::None>(r); });
    for (const auto& m : h.midi->sent()) EXPECT_EQ(m.port, THROUGH);
}

TEST_F(Ports, OpenFailureKeepsTheListingClientAndTheEngineServing) {
    ASSERT_TRUE(is<Response::MidiOutputPorts>(h.call(Request::GetMidiOutputPorts{})));
    h.midi->fail_open(true);
    // Opening a new client now fails, but the client made by the listing at 109 stays open.
    EXPECT_EQ(device_error(h.call(Request::GetMidiOutputPorts{})), "MIDI support could not be initialized");
    EXPECT_EQ(h.midi->open_clients(), 1u);  // the earlier listing client stays
    // Set uses that client rather than opening one.
    EXPECT_TRUE(is<Response::Ack>(h.call(Request::SetMidiOutputPort{SYNTH})));
    // The first set used up the listing client, so this one must open its own and fails; the
    // earlier connection to SYNTH survives.
    EXPECT_EQ(device_error(h.call(Request::SetMidiOutputPort{SYNTH})), "MIDI support could not be initialized");
    EXPECT_EQ(h.midi->connected_ports(), (std::vector<std::string>{SYNTH}));
    EXPECT_TRUE(is<Response::Bpm>(h.call(Request::GetBpm{})));
}

TEST_F(Ports, UnsetClosesTheConnectionWithoutNoteOffs) {
    // Unset is idempotent. With nothing connected it acks and touches the backend not at all.
    EXPECT_TRUE(is<Response::Ack>(h.call(Request::UnsetMidiOutputPort{})));  // nothing open: nothing changes
    EXPECT_EQ(h.midi->events(), std::vector<std::string>{});
    ASSERT_TRUE(is<Response::Ack>(h.call(Request::SetMidiOutputPort{SYNTH})));
    ASSERT_TRUE(is<Response::MidiOutputPorts>(h.call(Request::GetMidiOutputPorts{})));
    EXPECT_TRUE(is<Response::Ack>(h.call(Request::UnsetMidiOutputPort{})));
    EXPECT_EQ(h.midi->open_connections(), 0u);
    EXPECT_EQ(h.midi->open_clients(), 1u);  // the listing client is not touched
    // Nothing was playing, so an unset that sent note-offs would show up here as a nonzero count.
    EXPECT_EQ(h.midi->sent_count(), 0u);
}

TEST_F(Ports, ConnectionChangesBetweenTicksTakeEffectAtTheNextSend) {
    ASSERT_TRUE(is<Response::Ack>(h.call(Request::SetMidiOutputPort{THROUGH})));
    auto g = std::make_shared<orvel::ClipGenome>();
    g->clip = program({"n 0 @60 mf 1t", "+ 1/4", "n 0 @62 mf 1t", "+ 1/4"});
    ASSERT_TRUE(is<Response::Ack>(h.call(Request::LoopNext{g})));
    ASSERT_TRUE(h.send(Request::LoopClips{ClipSelector::BestClip}));
    ASSERT_TRUE(h.midi->wait_for_sent(1));
    // Sent with send rather than call while playback is running, so the ack arrives in among
    // playback replies.
    ASSERT_TRUE(h.send(Request::SetMidiOutputPort{SYNTH}));
    // Stops at the first error or Ack, so a failed set also ends the wait and is then reported at
    // 140.
    const auto set = h.collect_until([](const Reply& r) { return !r || r->is<Response::Ack>(); });
    ASSERT_TRUE(is<Response::Ack>(set.back()));
    const std::size_t before = h.midi->sent_count();
    // The first message after the ack must already go to the new port.
    ASSERT_TRUE(h.midi->wait_for_sent(before + 1));
    EXPECT_EQ(h.midi->sent().back().port, SYNTH);

    ASSERT_TRUE(h.send(Request::UnsetMidiOutputPort{}));
    // The answer shows the engine still handles requests while playing with no connection.
    ASSERT_TRUE(h.send(Request::GetCurrentClip{}));  // still playing, without a connection
    const auto replies = h.collect_until([](const Reply& r) { return !r || r->is<Response::ClipGenome>(); });
    EXPECT_TRUE(is<Response::ClipGenome>(replies.back()));
    ASSERT_TRUE(h.send(Request::StopPlayback{}));
    (void)h.collect_until([](const Reply& r) { return is<Response::None>(r); });
    EXPECT_EQ(h.midi->open_connections(), 0u);
}

// The note-offs of a port change come from what sounds, not from a copy of the schedule: in
// an address space limited to far less than the schedule takes, the change is made and
// playback keeps its schedule.
TEST(PortChange, UnderABigScheduleNeedsNoMemoryOfItsSize) {
    if (ADDRESS_LIMIT_UNSUPPORTED) GTEST_SKIP() << ADDRESS_LIMIT_SKIP_REASON;
    const std::string got = in_limited_child(
        [] {
            auto midi = std::make_shared<FakeMidiLog>();
            midi->set_ports({THROUGH, SYNTH});
            // The engine runs directly in the child without a harness thread, so handle_request
            // answers synchronously.
            Engine e = make_test_engine(shared_test_config(small_config()), std::make_shared<std::atomic<bool>>(false),
                                        std::make_unique<FakeBackend>(midi), 3000);
            if (!is<Response::Ack>(e.handle_request(Request::SetMidiOutputPort{THROUGH}))) return std::string("no port");
            // A pass of 500,000 onsets, one a tick, its note sounding: some 90 MB of messages.
            const auto pattern = program({"s 0 @60 mf 1t 500000 500000 0"});
            // Queued before the limit at 171, so building the large schedule is not itself
            // limited.
            if (!e.seq.queue_action(std::get<orvel::Call>(pattern.front().v).action, e.clock.ticks_per_beat, false))
                return std::string("not queued");
            const std::size_t ticks = e.seq.events.size();
            // 16 << 20 bytes is 16 MiB, far below the roughly 90 MB the schedule's messages take.
            if (!limit_address_space(std::size_t{16} << 20)) return std::string("no limit");
            Reply r;
            // Running out of memory becomes a result string rather than ending the child.
            try {
                r = e.handle_request(Request::SetMidiOutputPort{SYNTH});
            } catch (const std::bad_alloc&) {
                return std::string("out of memory");
            }
            // The reply, each sent message with its port and bytes, and whether the schedule kept
            // its size all go into one string that is compared at 187.
            std::string text = orvel::debug_line(fmt_debug(r));
            for (const auto& m : midi->sent()) {
                text += "; " + m.port;
                for (const std::uint8_t b : m.bytes) text += " " + std::to_string(b);
            }
            text += e.seq.events.size() == ticks ? "; schedule kept" : "; schedule changed";
            return text;
        },
        0);
    // A single note-off (status 128, note 60, velocity 0) goes to the old port, for the one note
    // sounding, not one per scheduled onset.
    EXPECT_EQ(got, "Ack; " + THROUGH + " 128 60 0; schedule kept");  // the note-off, on the old port
}

// ---- the real ALSA backend -------------------------------------------------------------

TEST(AlsaPorts, WithoutASequencerRequestsFailAndTheEngineGoesOn) {
    // The sequencer device node is present, so ALSA would open and the failure paths could not be
    // reached.
    if (std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "this machine has an ALSA sequencer";
    auto flag = std::make_shared<std::atomic<bool>>(false);
    const auto cfg = shared_test_config(small_config());
    // The harness and the engine share one stop flag.
    EngineHarness h(make_test_engine(cfg, flag, std::make_unique<AlsaBackend>(), 3000), flag);

    EXPECT_EQ(device_error(h.call(Request::GetMidiOutputPorts{})), "MIDI support could not be initialized");
    const Reply set = h.call(Request::SetMidiOutputPort{THROUGH});
    EXPECT_EQ(device_error(set), "MIDI support could not be initialized");
    EXPECT_EQ(set.error().to_text(), "MIDI device I/O error: MIDI support could not be initialized");
    // Unset still acks, because there is no connection to close.
    EXPECT_TRUE(is<Response::Ack>(h.call(Request::UnsetMidiOutputPort{})));

    // Playback without a connection still runs its clock and ends normally.
    auto g = std::make_shared<orvel::ClipGenome>();
    g->clip = program({"n 0 @60 mf 1t", "+ 4t"});
    ASSERT_TRUE(is<Response::Ack>(h.call(Request::LoopNext{g})));
    ASSERT_TRUE(h.send(Request::LoopClips{ClipSelector::BestClip}));
    ASSERT_TRUE(h.send(Request::StopPlayback{}));
    // StopPlayback's reply comes first, then the pass ends with None.
    const auto replies = h.collect_until([](const Reply& r) { return is<Response::None>(r); });
    ASSERT_FALSE(replies.empty());
    EXPECT_TRUE(is<Response::None>(replies.back()));
    EXPECT_TRUE(is<Response::Bpm>(h.call(Request::GetBpm{})));
    // After shutdown, the last reply must be an Ack, showing the engine stopped normally after the
    // failed MIDI requests.
    const auto after = h.shutdown();
    ASSERT_FALSE(after.empty());
    EXPECT_TRUE(is<Response::Ack>(after.back()));
}

}  // namespace
}  // namespace cantovia
