// The request loop, the dispatch of the simple requests, the teardown and the engine thread,
// driven through the two channels only.
#include "engine/engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "support/address_limit.hpp"
#include "support/engine_harness.hpp"
#include "support/midi_replay.hpp"

namespace cantovia {
namespace {

using orvel::debug_line;

// The engine starts with no MIDI clock sending, 120 BPM, a mutation probability of 0.1 and an
// empty channel map.
TEST(EngineLoop, SettersChangeWhatTheGettersReport) {
    EngineHarness h;
    EXPECT_FALSE(response_as<Response::SendMidiClock>(h.call(Request::GetSendMidiClock{})).send_clock);
    EXPECT_TRUE(h.call(Request::SetSendMidiClock{true})->is<Response::Ack>());
    EXPECT_TRUE(response_as<Response::SendMidiClock>(h.call(Request::GetSendMidiClock{})).send_clock);

    EXPECT_EQ(response_as<Response::Bpm>(h.call(Request::GetBpm{})).bpm, 120u);
    // A BPM of zero is refused with the value it was given, and the stored BPM stays at 120.
    Reply zero = h.call(Request::SetBpm{0});
    EXPECT_EQ(error_as<EngineError::InvalidBpm>(zero).bpm, 0u);
    EXPECT_EQ(zero.error().to_text(), "BPM must be greater than 0, got 0");
    EXPECT_EQ(response_as<Response::Bpm>(h.call(Request::GetBpm{})).bpm, 120u);
    EXPECT_TRUE(h.call(Request::SetBpm{93})->is<Response::Ack>());
    EXPECT_EQ(response_as<Response::Bpm>(h.call(Request::GetBpm{})).bpm, 93u);

    EXPECT_FLOAT_EQ(response_as<Response::MutationProb>(h.call(Request::GetMutationProb{})).probability, 0.1f);
    EXPECT_TRUE(response_as<Response::ChanMap>(h.call(Request::GetChanMap{})).entries.empty());
}

TEST(EngineLoop, MutationProbabilityAcceptsTheClosedUnitRangeOnly) {
    EngineHarness h;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each row gives the probability to set, whether it is taken, and the exact refusal text.
    struct Case {
        float p;
        bool accepted;
        const char* text;  // the error text when refused
    };
    const Case cases[] = {
        {0.0f, true, ""},
        {-0.0f, true, ""},
        {1.0f, true, ""},
        {0.25f, true, ""},
        {2.0f, false, "mutation probability must be between 0.0 and 1.0, got 2"},
        {1.0000001f, false, "mutation probability must be between 0.0 and 1.0, got 1.0000001"},
        {-0.5f, false, "mutation probability must be between 0.0 and 1.0, got -0.5"},
        {nan, false, "mutation probability must be between 0.0 and 1.0, got NaN"},
        {-inf, false, "mutation probability must be between 0.0 and 1.0, got -inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.p);
        // before is read anew for each row, because accepted rows change the stored value. The
        // refused rows are checked against 0.25, which the last accepted row left.
        const float before = response_as<Response::MutationProb>(h.call(Request::GetMutationProb{})).probability;
        Reply r = h.call(Request::SetMutationProb{c.p});
        const float after = response_as<Response::MutationProb>(h.call(Request::GetMutationProb{})).probability;
        if (c.accepted) {
            EXPECT_TRUE(r && r->is<Response::Ack>());
            EXPECT_EQ(after, c.p);
            // -0.0 == 0.0 holds, so only signbit shows that -0.0 is stored as given and not turned
            // into +0.0.
            EXPECT_EQ(std::signbit(after), std::signbit(c.p));
        } else {
            const float refused = error_as<EngineError::InvalidMutationProbability>(r).probability;
            // NaN never equals itself, so the NaN row checks only that the refused value is a NaN.
            EXPECT_TRUE(std::isnan(c.p) ? std::isnan(refused) : refused == c.p);
            // The text prints the shortest form of the float: 2.0f as "2" and 1.0000001f as
            // "1.0000001".
            EXPECT_EQ(r.error().to_text(), c.text);
            EXPECT_EQ(after, before);
        }
    }
}

TEST(EngineLoop, PrefixAndCurrentClip) {
    EngineHarness h;
    Reply none = h.call(Request::GetCurrentClip{});
    // Before anything has played there is no current clip, and the request is refused by name.
    expect_refused(none, Request::GetCurrentClip{});
    EXPECT_EQ(none.error().to_text(), "operation not available: GetCurrentClip");

    // The default prefix is a shared, empty clip marked init, with no fitness, comment or Config.
    const SharedClip empty = response_as<Response::ClipGenome>(h.call(Request::GetPrefixClip{})).clip;
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->clip.empty());
    EXPECT_FALSE(empty->fitness);
    EXPECT_EQ(empty->comment, "");
    EXPECT_FALSE(empty->cfg);
    EXPECT_TRUE(empty->init);

    auto mine = std::make_shared<orvel::ClipGenome>();
    mine->clip = {orvel::Instruction::parse("+ 4t").value()};
    mine->comment = "intro";
    const SharedClip shared = mine;
    EXPECT_TRUE(h.call(Request::UpdatePrefix{shared})->is<Response::Ack>());
    // The same shared clip comes back, not a copy.
    EXPECT_EQ(response_as<Response::ClipGenome>(h.call(Request::GetPrefixClip{})).clip.get(), shared.get());
    // The same shared clip is also accepted as the next clip to loop.
    EXPECT_TRUE(h.call(Request::LoopNext{shared})->is<Response::Ack>());
}

TEST(EngineLoop, OnlyTheLastQueuedClipIsPlayedNext) {
    orvel::Config cfg = default_test_config();
    cfg.clip_tail = orvel::Duration::ticks(4);
    EngineHarness h(cfg);
    auto queued = [](const char* comment) {
        auto clip = std::make_shared<orvel::ClipGenome>();
        clip->comment = comment;
        clip->init = true;
        return SharedClip(clip);
    };
    // Two clips are queued; the next check shows that only the second is played.
    EXPECT_TRUE(h.call(Request::LoopNext{queued("first")})->is<Response::Ack>());
    EXPECT_TRUE(h.call(Request::LoopNext{queued("second")})->is<Response::Ack>());

    // Each LoopClips is ended by a StopPlayback taken at the first tick of its pass.
    auto started_by_loop = [&h] {
        // StopPlayback is queued right behind LoopClips, so it is waiting when the pass starts.
        EXPECT_TRUE(h.send(Request::LoopClips{ClipSelector::BestClip}));
        EXPECT_TRUE(h.send(Request::StopPlayback{}));
        // Replies are gathered up to the None that closes the loop's run; the first of them is
        // PlaybackStarted.
        auto replies = h.collect_until([](const Reply& r) { return r && r->is<Response::None>(); });
        EXPECT_TRUE(!replies.empty() && replies.back() && replies.back()->is<Response::None>());
        return response_as<Response::PlaybackStarted>(replies.front()).info;
    };
    const ClipInfo first = started_by_loop();
    EXPECT_EQ(first.comment, "second");
    // A queued clip carries no generation, unlike a population individual.
    EXPECT_FALSE(first.generation);
    const ClipInfo next = started_by_loop();  // nothing queued any more: an individual
    EXPECT_TRUE(next.generation);
    // The individual played after the queue is empty comes with a handle into the population.
    EXPECT_TRUE(next.clip_ref);
}

TEST(EngineLoop, UpdateClipAndCommentTouchOnlyTheAddressedIndividual) {
    EngineHarness h;
    // The default test config gives a population of 49.
    const auto before = h.population();
    ASSERT_EQ(before.size(), 49u);
    const orvel::GenomeRef ref = *before[5].clip_ref;

    orvel::ClipGenome given;  // no Config, not marked filled
    given.clip = {orvel::Instruction::parse("+ 2t").value(), orvel::Instruction::parse("j -1").value()};
    given.fitness = 100.0f;
    given.comment = "edited";
    // UpdateClip takes the given clip, fitness and comment, even though the genome carries no
    // Config and no filled mark.
    EXPECT_TRUE(h.call(Request::UpdateClip{ref, given})->is<Response::Ack>());
    EXPECT_TRUE(h.call(Request::SetClipComment{*before[6].clip_ref, "six"})->is<Response::Ack>());

    const auto& info = response_as<Response::ClipInfo>(h.call(Request::GetClipInfo{ref}));
    EXPECT_EQ(info.clip, given.clip);
    EXPECT_EQ(info.info.fitness, std::optional<float>(100.0f));
    EXPECT_EQ(info.info.comment, "edited");
    // The individual keeps its generation of 0 through the update.
    EXPECT_EQ(info.info.generation, std::optional<std::uint64_t>(0));
    // Stored as filled: it counts as the one evaluated individual, so it is the best.
    EXPECT_EQ(response_as<Response::Clip>(h.call(Request::GetClip{ClipSelector::BestClip})).clip_ref, ref);

    auto after = h.population();
    EXPECT_EQ(after[6].comment, "six");
    for (std::size_t i = 0; i < after.size(); ++i)
        if (i != 5 && i != 6) {
            // Every individual other than the two addressed must compare equal as a whole to its
            // earlier state.
            EXPECT_EQ(after[i], before[i]) << i;
        }
}

TEST(EngineLoop, HandlesThatAreNotCurrentAreRefusedWholeAndChangeNothing) {
    EngineHarness h;
    // This handle is taken before the evaluation step, and the test expects the step to make it
    // stale.
    const orvel::GenomeRef stale = h.ref_of(3);
    auto step = h.request(Request::AutoEvaluateNext{1});
    ASSERT_TRUE(step.back() && step.back()->is<Response::AutoEvolutionComplete>());
    const auto before = h.population();
    // beyond has the current stamp but an index one past the last individual.
    const orvel::GenomeRef beyond{before[0].clip_ref->stamp, before.size()};

    orvel::ClipGenome replacement;
    replacement.clip = {orvel::Instruction::parse("+ 1t").value()};
    for (const orvel::GenomeRef& ref : {stale, beyond}) {
        // The list mixes requests that write the individual with one that only reads it; all of
        // them must be refused.
        const Request requests[] = {
            Request::SetClipComment{ref, "x"}, Request::UpdateClip{ref, replacement},
            Request::SetClipFitness{ref, 1.0f}, Request::IncClipFitness{ref, 1.0f},
            Request::AutoScoreClip{ref},        Request::GetClipInfo{ref},
        };
        for (const Request& r : requests) {
            SCOPED_TRACE(debug_line(fmt_debug(r)));
            expect_refused(h.call(r), r);
        }
    }
    // After all twelve refusals the population is unchanged.
    EXPECT_EQ(h.population(), before);
}

TEST(EngineLoop, ShutdownIsTheLastReply) {
    // Both wait before the engine starts, so the one behind Shutdown is queued whatever
    // the engine's speed: it is never served.
    auto [req_tx, req_rx] = make_channel<Request>();
    auto [rep_tx, rep_rx] = make_channel<Reply>();
    // Both requests are sent before spawn_engine runs, so GetBpm sits behind Shutdown in the
    // queue.
    ASSERT_TRUE(req_tx.send(Request::Shutdown{}));
    ASSERT_TRUE(req_tx.send(Request::GetBpm{}));
    std::thread engine = spawn_engine(make_test_engine(shared_test_config(), std::make_shared<std::atomic<bool>>(false),
                                                       std::make_unique<FakeBackend>()),
                                      std::move(req_rx), std::move(rep_tx));
    auto first = rep_rx.recv_timeout(REPLY_TIMEOUT);
    ASSERT_TRUE(first);
    // Shutdown answers with an Ack as its last reply.
    EXPECT_TRUE(*first && (*first)->is<Response::Ack>());
    const auto after = rep_rx.recv_timeout(REPLY_TIMEOUT);
    // No Bpm reply follows: the reply channel reports Disconnected.
    EXPECT_EQ(after, std::unexpected(RecvTimeoutError::Disconnected));  // the engine released its end
    engine.join();
    // The request channel is closed too, because the engine thread has ended.
    EXPECT_FALSE(req_tx.send(Request::GetBpm{}));
}

TEST(EngineLoop, AVanishedReplyReceiverEndsTheEngine) {
    EngineHarness h;
    // Assigning a default receiver drops the real one, so the engine's next reply has nowhere to
    // go.
    h.replies = Receiver<Reply>{};
    ASSERT_TRUE(h.send(Request::GetBpm{}));
    h.join();  // returns: the reply found no receiver and the loop ended
    // Once the engine has ended, its request receiver is gone and send fails.
    EXPECT_FALSE(h.send(Request::GetBpm{}));
}

TEST(EngineLoop, AClosedRequestChannelEndsTheEngine) {
    EngineHarness h;
    // Dropping the only request sender ends the loop, and the engine releases its reply sender, so
    // recv returns nullopt.
    h.requests = Sender<Request>{};
    EXPECT_FALSE(h.replies.recv());
    h.join();
}

// ---- running out of memory -------------------------------------------------------------

// Any request whose service runs out of memory gets one final error reply naming it, and
// the engine serves on. Between ticks the pass ends too, its notes silenced, with the same
// cause as its own final reply.
TEST(EngineLoop, ARequestThatRunsOutOfMemoryGetsItsOwnErrorAndTheEngineServesOn) {
    // The test is skipped where the address-space limit cannot be applied.
    if (ADDRESS_LIMIT_UNSUPPORTED) GTEST_SKIP() << ADDRESS_LIMIT_SKIP_REASON;
    const std::string port = "Synth:Synth Port 128:0";
    // The whole scenario runs inside in_limited_child, which hands back the transcript string that
    // is compared at the end.
    const std::string got = in_limited_child(
        [&] {
            orvel::Config c = default_test_config();
            c.population_size = 4;  // a step draws every individual
            c.clip_tail = orvel::Duration::ticks(0);
            EngineHarness h(c);
            h.midi->set_ports({port});
            const auto acked = [&](Request r) {
                // The comma operator sends the request first and then takes the next reply.
                const std::optional<Reply> reply = (h.send(std::move(r)), h.next());
                return reply && *reply && (*reply)->is<Response::Ack>();
            };
            const orvel::GenomeRef played = h.ref_of(0), big = h.ref_of(1);
            orvel::ClipGenome clip;
            clip.clip = program({"n 0 @60 mf *", "+ 2000t"});  // a held note, then 20 s
            // A comment larger than the memory left: making a copy of it fails.
            if (!acked(Request::SetMidiOutputPort{port}) || !acked(Request::UpdateClip{played, std::move(clip)}) ||
                !acked(Request::SetClipComment{big, std::string(std::size_t{96} << 20, 'x')}))
                return std::string("setting up failed");
            // The limit is set only after setup, so the 96 MiB comment exists already but any copy
            // of it will not fit in 64 MiB.
            if (!limit_address_space(std::size_t{64} << 20)) return std::string("the limit could not be set");

            std::string out;
            // Each reply becomes one transcript line: "no reply", the response's debug line, or
            // the error text.
            const auto line = [&](const std::optional<Reply>& r) {
                out += !r ? "no reply" : *r ? orvel::debug_line_of(**r) : r->error().to_text();
                out += "\n";
            };
            const auto is_bpm = [](const Reply& r) { return r && r->is<Response::Bpm>(); };
            // Each request is served twice: once while idle and once during a pass.
            for (const Request& r : {Request{Request::EvolveGeneration{}}, Request{Request::GetPopulationInfo{}}}) {
                out += "idle:\n";
                h.send(r);
                h.send(Request::GetBpm{});
                for (const Reply& x : h.collect_until(is_bpm)) line(x);
                out += "playing:\n";
                h.send(Request::PlayClip{played, false});
                (void)h.collect_until([](const Reply& x) {  // the pass is at its wait
                    return x && x->is<Response::PlaybackProgress>() &&
                           std::get<Response::PlaybackProgress>(x->v).instruction_idx == 1;
                });
                // Mid-pass the request fails, and the pass ends with the same out-of-memory cause,
                // which gives two error lines before Bpm.
                h.send(r);
                h.send(Request::GetBpm{});
                for (const Reply& x : h.collect_until(is_bpm))
                    if (!is_pushed(Request::PlayClip{}, x)) line(x);
            }
            h.send(Request::GetCurrentClip{});
            line(h.next());
            // Two passes make 4 messages, a note-on and a note-off each; no note may be left
            // hanging.
            const auto sent = h.midi->sent_bytes();
            out += std::to_string(sent.size()) + " sent, " + std::to_string(hanging_notes(sent).size()) +
                   " hanging\n";

            // With the memory back the population is as it was and evolves.
            if (!acked(Request::SetClipComment{big, "small"})) return out + "SetClipComment failed";
            h.send(Request::GetPopulationInfo{});
            const std::optional<Reply> info = h.next();
            if (!info || !*info || !(*info)->is<Response::PopulationInfo>()) return out + "no population";
            const auto& pop = std::get<Response::PopulationInfo>((*info)->v);
            out += "generation " + std::to_string(pop.stats.generation) + ", " + std::to_string(pop.population.size()) +
                   " individuals, " + (pop.population[0].clip_ref == played ? "handles kept" : "new handles") + "\n";
            h.send(Request::EvolveGeneration{});
            const std::optional<Reply> step = h.next();
            // A working step answers EvolveGeneration by asking for clips to be evaluated.
            out += step && *step && (*step)->is<Response::ClipsNeedEvaluation>() ? "evolves" : "does not evolve";
            return out;
        },
        0);
    const std::string oom = "MIDI sequencer error: out of memory while serving ";
    std::string expected;
    for (const std::string kind : {"EvolveGeneration", "GetPopulationInfo"})
        expected += "idle:\n" + oom + kind + "\nBpm(120)\nplaying:\n" + oom + kind + "\n" + oom + kind + "\nBpm(120)\n";
    // Each pass: its note-on and the note-off of its end.
    expected += "operation not available: GetCurrentClip\n4 sent, 0 hanging\n"
                "generation 0, 4 individuals, handles kept\nevolves";
    // The transcript must match exactly, the error lines and their order included.
    EXPECT_EQ(got, expected);
}

// For every kind of request, the out-of-memory error names it by the first word of its debug form.
TEST(EngineLoop, AnOutOfMemoryErrorNamesTheRequestAsItsDebugFormDoes) {
    const auto check = [](const Request& r) {
        const std::string form = debug_line(fmt_debug(r));
        // The name is the text before the first '(' or space, so a form with no fields stays
        // whole.
        const std::string name = form.substr(0, form.find_first_of("( "));
        EXPECT_EQ(Engine::out_of_memory(r.v.index()).error().to_text(),
                  "MIDI sequencer error: out of memory while serving " + name);
    };
    // A fold over an index sequence builds each variant alternative once, default-constructed.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (check(Request{std::variant_alternative_t<I, Request::Variant>{}}), ...);
    }(std::make_index_sequence<std::variant_size_v<Request::Variant>>{});
}

// ---- teardown and the engine thread --------------------------------------------------

struct ConnectedEngine {
    // This builds an engine whose listing client and MIDI connection are already open on the fake
    // backend, whose log records each open, connect, close and send.
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<FakeMidiLog> midi = std::make_shared<FakeMidiLog>();
    Engine engine;

    ConnectedEngine() : engine(make_test_engine(shared_test_config(), flag, std::make_unique<FakeBackend>(midi))) {
        midi->set_ports({"Synth:Synth Port 128:0"});
        // The first client opened becomes midi_out (#1); the second is opened for the connection
        // (#2).
        engine.midi_out = MidiClient::open(*engine.backend).value();
        auto conn = MidiConnection::connect(MidiClient::open(*engine.backend).value(), MidiPortAddr{128, 0});
        engine.midi_conn = std::move(conn).value();
    }
};

TEST(EngineTeardown, SilencesThenClosesTheListingClientThenTheConnection) {
    ConnectedEngine c;
    auto midi = c.midi;
    ASSERT_TRUE(c.engine.seq.queue_note(0, 60, 100, 0, 0, false, 0, false));  // a held note
    EngineHarness h(std::move(c.engine), c.flag);
    auto tail = h.shutdown();
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_TRUE(tail[0] && tail[0]->is<Response::Ack>());
    // The listing client #1 is closed before the connection's client #2.
    const std::vector<std::string> expected = {"open #1", "open #2", "connect #2 Synth:Synth Port 128:0", "close #1",
                                               "close #2"};
    EXPECT_EQ(midi->events(), expected);
    // Nothing is left open after the teardown.
    EXPECT_EQ(midi->open_clients() + midi->open_connections(), 0u);
    // Its note-off went out while the connection was still open.
    const std::vector<std::vector<std::uint8_t>> note_off = {{0x80, 60, 0}};
    // The bytes are a standard MIDI note-off on channel 1 for note 60 with velocity 0.
    EXPECT_EQ(midi->sent_bytes(), note_off);
}

TEST(EngineTeardown, ARecordWhoseLoopNeverRanIsTornDownByItsDestructor) {
    std::shared_ptr<FakeMidiLog> midi;
    {
        ConnectedEngine c;
        midi = c.midi;
        Engine moved = std::move(c.engine);  // the moved-from record has nothing to tear down
        // Both the client and the connection stay open until the moved-to record leaves scope.
        EXPECT_EQ(midi->open_clients() + midi->open_connections(), 2u);
    }
    const std::vector<std::string> expected = {"open #1", "open #2", "connect #2 Synth:Synth Port 128:0", "close #1",
                                               "close #2"};
    // The destructor alone gives the same open and close sequence as the loop's teardown.
    EXPECT_EQ(midi->events(), expected);
}

// A backend whose first use throws, to fail the engine thread from inside a request.
class ThrowingBackend final : public MidiBackend {
public:
    // open_client throws, so the first request that opens a client fails the thread with an
    // exception.
    orvel::Result<Handle> open_client() override { throw std::runtime_error("backend exploded"); }
    std::vector<MidiOutputPort> list_output_ports(Handle) override { return {}; }
    orvel::Result<void> connect(Handle, MidiPortAddr) override { return {}; }
    orvel::Result<void> send(Handle, std::span<const std::uint8_t>) override { return {}; }
    void close(Handle) override {}
};

TEST(EngineThread, AnExceptionInTheEngineClosesBothChannels) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    EngineHarness h(make_test_engine(shared_test_config(), flag, std::make_unique<ThrowingBackend>()), flag);
    // stderr is captured because the failing engine thread reports its exception there.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(h.send(Request::GetMidiOutputPorts{}));
    auto reply = h.replies.recv();
    if (reply) {
        // The capture is released before FAIL, so it does not leak into later tests.
        testing::internal::GetCapturedStderr();
        FAIL() << "the engine replied " << debug_line(fmt_debug(*reply));
    }
    h.join();  // no reply: the reply channel closed and the thread ended
    const std::string err = testing::internal::GetCapturedStderr();
    // The thread's report carries the exception's message.
    EXPECT_NE(err.find("engine thread failed: backend exploded"), std::string::npos) << err;
    // The request channel is closed as well, since the thread's ends were released.
    EXPECT_FALSE(h.send(Request::GetBpm{}));
}

}  // namespace
}  // namespace cantovia
