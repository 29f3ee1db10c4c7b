// The port requests' steps, driven through the fake backend.
#include "engine/midi_backend.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_backend.hpp"

namespace cantovia {
namespace {

using Events = std::vector<std::string>;

// Port names in the fake listing's full form. The tests below compare them byte for byte with the
// name passed to a set, so these exact strings are what a connect has to match.
constexpr const char* kThrough = "Midi Through:Midi Through Port-0 14:0";
constexpr const char* kSynth = "FLUID Synth (1234):Synth input port (1234:0) 128:0";

class MidiPortSteps : public ::testing::Test {
protected:
    // Every test starts with both ports listed. A test that needs another listing calls set_ports
    // before its next request.
    void SetUp() override { midi->set_ports({kThrough, kSynth}); }

    // The log of events, clients and sends is shared with the backend through this pointer. The
    // last test relies on this to read it after the backend is gone.
    std::shared_ptr<FakeMidiLog> midi = std::make_shared<FakeMidiLog>();
    FakeBackend backend{midi};
    // midi_out holds a client kept by a listing between requests, and midi_conn holds the current
    // connection. Both start empty and are updated in place by the functions under test.
    std::optional<MidiClient> midi_out;
    std::optional<MidiConnection> midi_conn;
};

TEST_F(MidiPortSteps, ListingKeepsTheNewestClient) {
    EXPECT_EQ(get_midi_output_ports(backend, midi_out), (std::vector<std::string>{kThrough, kSynth}));
    midi->set_ports({kSynth});
    EXPECT_EQ(get_midi_output_ports(backend, midi_out), (std::vector<std::string>{kSynth}));
    // Client #2 is opened before #1 closes, so a client exists throughout, and each listing goes
    // through the newest client.
    EXPECT_EQ(midi->events(), (Events{"open #1", "list #1", "open #2", "close #1", "list #2"}));
    EXPECT_EQ(midi->open_clients(), 1u);
}

TEST_F(MidiPortSteps, FailedListingKeepsTheOldClient) {
    ASSERT_TRUE(get_midi_output_ports(backend, midi_out));
    midi->fail_open(true);
    // When opening fails, the error text comes back and client #1 stays in midi_out. The next set
    // then connects through that kept client.
    EXPECT_EQ(get_midi_output_ports(backend, midi_out).error(), "MIDI support could not be initialized");
    EXPECT_TRUE(midi_out.has_value());
    EXPECT_EQ(midi->open_clients(), 1u);
    EXPECT_TRUE(set_midi_output_port(backend, midi_out, midi_conn, kThrough));  // uses the kept client
}

TEST_F(MidiPortSteps, SetUsesTheListingClientOrOpensOne) {
    ASSERT_TRUE(get_midi_output_ports(backend, midi_out));
    ASSERT_TRUE(set_midi_output_port(backend, midi_out, midi_conn, kSynth));
    // A set uses up the listing client. The repeated "list #1" shows that the set lists again
    // through it to find the name before connecting.
    EXPECT_FALSE(midi_out.has_value());
    EXPECT_EQ(midi->events(), (Events{"open #1", "list #1", "list #1", "connect #1 " + std::string(kSynth)}));

    // Again with the same name: a new client is connected before the first connection closes.
    ASSERT_TRUE(set_midi_output_port(backend, midi_out, midi_conn, kSynth));
    const Events events = midi->events();
    // Only the last four events are compared here. With no kept client, the set opens #2,
    // connects, and only then closes #1, so the port is never left unconnected.
    const Events tail(events.end() - 4, events.end());
    EXPECT_EQ(tail, (Events{"open #2", "list #2", "connect #2 " + std::string(kSynth), "close #1"}));
    EXPECT_EQ(midi->open_clients(), 0u);
    EXPECT_EQ(midi->connected_ports(), (Events{kSynth}));
}

TEST_F(MidiPortSteps, SetOpenFailure) {
    midi->fail_open(true);
    EXPECT_EQ(set_midi_output_port(backend, midi_out, midi_conn, kThrough).error(),
              "MIDI support could not be initialized");
    // A failed open leaves midi_conn empty, as it was before.
    EXPECT_FALSE(midi_conn.has_value());
}

TEST_F(MidiPortSteps, NamesMustMatchExactly) {
    ASSERT_TRUE(set_midi_output_port(backend, midi_out, midi_conn, kThrough));
    // A name differing only in case, a trailing space, another port number, or an empty name is
    // refused each time.
    for (const std::string name : {"midi through:Midi Through Port-0 14:0", "Midi Through:Midi Through Port-0 14:0 ",
                                   "Midi Through:Midi Through Port-0 14:1", ""}) {
        // A new listing before each attempt shows that a refused set also drops the listing
        // client.
        ASSERT_TRUE(get_midi_output_ports(backend, midi_out));
        EXPECT_EQ(set_midi_output_port(backend, midi_out, midi_conn, name).error(), "port '" + name + "' not found");
        // The old connection stays; no port-listing client is left behind.
        EXPECT_FALSE(midi_out.has_value());
        EXPECT_EQ(midi->open_clients(), 0u);
        EXPECT_EQ(midi->connected_ports(), (Events{kThrough}));
    }
}

TEST_F(MidiPortSteps, ConnectFailureKeepsTheOldConnection) {
    ASSERT_TRUE(set_midi_output_port(backend, midi_out, midi_conn, kThrough));
    for (const std::string text :
         {"invalid port", "could not create ALSA output port", "could not create ALSA output subscription"}) {
        ASSERT_TRUE(get_midi_output_ports(backend, midi_out));
        midi->fail_connect(text);
        EXPECT_EQ(set_midi_output_port(backend, midi_out, midi_conn, kSynth).error(), text);
        EXPECT_FALSE(midi_out.has_value());
        EXPECT_EQ(midi->open_clients(), 0u);
        EXPECT_EQ(midi->connected_ports(), (Events{kThrough}));
    }
    // The old connection is still the one in use.
    ASSERT_TRUE(midi_conn->send(std::vector<std::uint8_t>{0xf8}));
    EXPECT_EQ(midi->sent().back().port, kThrough);
}

TEST_F(MidiPortSteps, SendsGoToTheNewestConnectionAndStopAfterUnset) {
    ASSERT_TRUE(set_midi_output_port(backend, midi_out, midi_conn, kThrough));
    ASSERT_TRUE(midi_conn->send(std::vector<std::uint8_t>{0x90, 60, 100}));
    ASSERT_TRUE(set_midi_output_port(backend, midi_out, midi_conn, kSynth));
    ASSERT_TRUE(midi_conn->send(std::vector<std::uint8_t>{0x80, 60, 0}));
    const auto sent = midi->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].port, kThrough);
    EXPECT_EQ(sent[1].port, kSynth);
    EXPECT_EQ(sent[1].bytes, (std::vector<std::uint8_t>{0x80, 60, 0}));
    // Sends carry time stamps, and the later send's stamp must not be earlier.
    EXPECT_LE(sent[0].at, sent[1].at);

    unset_midi_output_port(midi_conn);
    EXPECT_FALSE(midi_conn.has_value());
    EXPECT_EQ(midi->open_connections(), 0u);
    // With midi_conn already empty, no event is added, so the last event stays the close from the
    // first unset.
    unset_midi_output_port(midi_conn);  // nothing open: no change
    EXPECT_EQ(midi->events().back(), "close #2");
}

TEST(FakeBackend, WaitsForMessagesSentFromAnotherThread) {
    auto midi = std::make_shared<FakeMidiLog>();
    midi->set_ports({kThrough});
    auto backend = std::make_unique<FakeBackend>(midi);
    std::optional<MidiClient> out;
    std::optional<MidiConnection> conn;
    ASSERT_TRUE(set_midi_output_port(*backend, out, conn, kThrough));
    std::thread engine([&] {
        // The sender thread ignores send results. The main thread only counts recorded messages.
        for (std::uint8_t i = 0; i < 50; ++i) (void)conn->send(std::vector<std::uint8_t>{0x90, i, 1});
    });
    EXPECT_TRUE(midi->wait_for_sent(50));
    engine.join();
    // All sends ended before join, so waiting for a 51st message times out after 1 ms.
    EXPECT_FALSE(midi->wait_for_sent(51, std::chrono::milliseconds(1)));
    conn.reset();
    // The connection and backend are released before the count is read.
    backend.reset();
    EXPECT_EQ(midi->sent_count(), 50u);  // the record outlives the backend
}

}  // namespace
}  // namespace cantovia
