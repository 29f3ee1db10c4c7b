/*
 * Tests the ALSA MIDI backend both with and without a sequencer device, chosen at run time by
 * whether it can be opened for reading and writing. Without one, every client, listing and
 * connecting call must fail with the same initialization error, and the caller's optional client
 * and connection must stay empty. With one, listed names must carry a numeric address, connecting
 * needs an exact name, and short MIDI messages must send.
 */
#include "engine/alsa_backend.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace cantovia {
namespace {

// Both read and write access are required, so a device that is only readable counts as absent and
// the first test runs.
bool have_sequencer() { return ::access("/dev/snd/seq", R_OK | W_OK) == 0; }

TEST(AlsaBackend, WithoutASequencerEveryPortRequestFailsToInitialize) {
    if (have_sequencer()) GTEST_SKIP() << "an ALSA sequencer is present";
    AlsaBackend backend;
    EXPECT_EQ(backend.open_client().error(), "MIDI support could not be initialized");

    std::optional<MidiClient> midi_out;
    std::optional<MidiConnection> midi_conn;
    EXPECT_EQ(get_midi_output_ports(backend, midi_out).error(), "MIDI support could not be initialized");
    EXPECT_FALSE(midi_out.has_value());
    EXPECT_EQ(set_midi_output_port(backend, midi_out, midi_conn, "Midi Through:Midi Through Port-0 14:0").error(),
              "MIDI support could not be initialized");
    EXPECT_FALSE(midi_conn.has_value());
    // Stray handles are refused or ignored, never dereferenced.
    EXPECT_TRUE(backend.list_output_ports(1).empty());
    // Handle 1 was never opened, so it is refused as "invalid port" rather than with the
    // initialization error.
    EXPECT_EQ(backend.connect(1, MidiPortAddr{14, 0}).error(), "invalid port");
    EXPECT_FALSE(backend.send(1, std::vector<std::uint8_t>{0xf8}));
    backend.close(1);
}

// Runs where a sequencer exists (with snd-seq-dummy loaded it lists "Midi Through").
TEST(AlsaBackend, OnARealSequencerListsConnectsAndSends) {
    if (!have_sequencer()) GTEST_SKIP() << "no ALSA sequencer on this machine";
    AlsaBackend backend;
    std::optional<MidiClient> midi_out;
    std::optional<MidiConnection> midi_conn;
    auto names = get_midi_output_ports(backend, midi_out);
    ASSERT_TRUE(names) << names.error();
    // A name must hold a colon and end in "digits:digits", as "Midi Through:Midi Through Port-0
    // 14:0" does.
    const std::regex form(R"(.*:.* \d+:\d+)");
    for (const auto& n : *names) EXPECT_TRUE(std::regex_match(n, form)) << n;
    if (names->empty()) GTEST_SKIP() << "no writable port to connect to";

    // With one trailing space the name matches no listed port, so lookup is exact rather than
    // trimmed or by prefix, and the error quotes the name exactly as given.
    EXPECT_EQ(set_midi_output_port(backend, midi_out, midi_conn, names->front() + " ").error(),
              "port '" + names->front() + " ' not found");
    ASSERT_TRUE(set_midi_output_port(backend, midi_out, midi_conn, names->front()));
    // Three-byte note-on and note-off messages, then a one-byte clock message, all go through the
    // same connection.
    EXPECT_TRUE(midi_conn->send(std::vector<std::uint8_t>{0x90, 60, 100}));
    EXPECT_TRUE(midi_conn->send(std::vector<std::uint8_t>{0x80, 60, 0}));
    EXPECT_TRUE(midi_conn->send(std::vector<std::uint8_t>{0xf8}));

    // Our own output port is readable only, so it is never listed.
    auto again = get_midi_output_ports(backend, midi_out);
    ASSERT_TRUE(again);
    for (const auto& n : *again) EXPECT_EQ(n.find("CantoviaEngine:cantovia-engine"), std::string::npos) << n;
    unset_midi_output_port(midi_conn);
}

}  // namespace
}  // namespace cantovia
