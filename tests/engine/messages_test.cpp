/*
 * Fixes the text that messages and engine errors print: the one-line and the indented debug forms
 * of requests, responses, replies and records, and the human-readable error messages. Each test
 * pairs values with their exact expected strings, so a change in field order, escaping, number
 * format or nesting shows up here. The last test checks what copying a request shares: a shared
 * clip keeps its pointer, a clip held by value is copied.
 */
#include "engine/messages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace cantovia {
namespace {

using orvel::debug_line;
using orvel::debug_pretty;
using orvel::GenomeRef;

// Checked at compile time; the case tables below build Requests and Replies by copying them into
// pairs.
static_assert(std::is_copy_constructible_v<Request> && std::is_copy_assignable_v<Request>);
static_assert(std::is_copy_constructible_v<Reply>);

ClipInfo example_info() {
    // Prints as generation Some(12), length 8, fitness None, an empty comment and clip_ref
    // Some(GenomeRef(77, 3)).
    return ClipInfo{12, 8, std::nullopt, "", GenomeRef{77, 3}};
}

SharedClip empty_clip() {
    // Marked init so the debug form shows `init: true`, and made const to fit a SharedClip.
    orvel::ClipGenome g;
    g.init = true;
    return std::make_shared<const orvel::ClipGenome>(std::move(g));
}

TEST(MessagesDebug, WorkedExamplesOnOneLine) {
    // Whole-number floats keep one decimal: 1.0f prints "1.0", 0.0f prints "0.0".
    EXPECT_EQ(debug_line(fmt_debug(GenerationStats{3, 0.5f, 1.0f, 0.0f})),
              "GenerationStats { generation: 3, mean_fitness: 0.5, best_fitness: 1.0, worst_fitness: 0.0 }");
    EXPECT_EQ(debug_line(fmt_debug(Request{Request::InsertChanMap{0, 0}})), "InsertChanMap(0, 0)");
    EXPECT_EQ(debug_line(fmt_debug(Response{Response::ChanMap{{{0, 0}, {1, 1}}}})), "ChanMap([(0, 0), (1, 1)])");
    EXPECT_EQ(debug_line(fmt_debug(Request{Request::SetBpm{120}})), "SetBpm(120)");
    EXPECT_EQ(debug_line(fmt_debug(Request{Request::SetClipComment{GenomeRef{77, 3}, ""}})),
              "SetClipComment { clip_ref: GenomeRef(77, 3), comment: \"\" }");
    EXPECT_EQ(debug_line(fmt_debug(example_info())),
              "ClipInfo { generation: Some(12), length: 8, fitness: None, comment: \"\", "
              "clip_ref: Some(GenomeRef(77, 3)) }");
}

TEST(MessagesDebug, ClipInfoMultiLine) {
    // Each level indents four spaces, every field and element ends with a comma, and Some wraps
    // its value on its own lines.
    EXPECT_EQ(debug_pretty(fmt_debug(example_info())),
              "ClipInfo {\n"
              "    generation: Some(\n"
              "        12,\n"
              "    ),\n"
              "    length: 8,\n"
              "    fitness: None,\n"
              "    comment: \"\",\n"
              "    clip_ref: Some(\n"
              "        GenomeRef(\n"
              "            77,\n"
              "            3,\n"
              "        ),\n"
              "    ),\n"
              "}");
}

TEST(MessagesDebug, ResponseRecordsNestMultiLine) {
    // A default ClipInfo prints None, 0, "" and None, which the nested form shows two levels deep.
    const Response r = Response::PopulationInfo{GenerationStats{1, 0.0f, 0.0f, 0.0f}, {ClipInfo{}}};
    EXPECT_EQ(debug_pretty(fmt_debug(r)),
              "PopulationInfo {\n"
              "    stats: GenerationStats {\n"
              "        generation: 1,\n"
              "        mean_fitness: 0.0,\n"
              "        best_fitness: 0.0,\n"
              "        worst_fitness: 0.0,\n"
              "    },\n"
              "    population: [\n"
              "        ClipInfo {\n"
              "            generation: None,\n"
              "            length: 0,\n"
              "            fitness: None,\n"
              "            comment: \"\",\n"
              "            clip_ref: None,\n"
              "        },\n"
              "    ],\n"
              "}");
}

TEST(MessagesDebug, RequestShapes) {
    const GenomeRef ref{5, 1};
    // Strings are escaped in debug output: the quotes in the port name become \" and the backslash
    // in the path is doubled; -1e-5f prints in exponent form here, unlike the plain decimal of the
    // error text below.
    const std::pair<Request, const char*> cases[] = {
        {Request::GetMidiOutputPorts{}, "GetMidiOutputPorts"},
        {Request::Shutdown{}, "Shutdown"},
        {Request::SetMidiOutputPort{"Midi Through:Port \"0\" 14:0"}, R"(SetMidiOutputPort("Midi Through:Port \"0\" 14:0"))"},
        {Request::SetSendMidiClock{true}, "SetSendMidiClock(true)"},
        {Request::SetClipFitness{ref, 1.5f}, "SetClipFitness { clip_ref: GenomeRef(5, 1), fitness: 1.5 }"},
        {Request::IncClipFitness{ref, -1e-5f}, "IncClipFitness { clip_ref: GenomeRef(5, 1), delta: -1e-5 }"},
        {Request::AutoScoreClip{ref}, "AutoScoreClip(GenomeRef(5, 1))"},
        {Request::AutoEvaluateNext{100}, "AutoEvaluateNext(100)"},
        {Request::GetClip{ClipSelector::RandomClip}, "GetClip(RandomClip)"},
        {Request::LoopClips{ClipSelector::BestClip}, "LoopClips(BestClip)"},
        {Request::EditClipInstruction{ref, 2, orvel::Instruction{orvel::Jmp{-3}}},
         "EditClipInstruction { clip_ref: GenomeRef(5, 1), instruction_id: 2, instruction: Jmp(-3) }"},
        {Request::UpdatePopulation{}, "UpdatePopulation([])"},
        {Request::UpdatePrefix{empty_clip()},
         R"(UpdatePrefix(ClipGenome { clip: [], fitness: None, comment: "", init: true, cfg: None }))"},
        {Request::PlayClip{ref, true}, "PlayClip { clip_ref: GenomeRef(5, 1), song: true }"},
        {Request::PlayClipFromFile{"a\\b.gn"}, R"(PlayClipFromFile("a\\b.gn"))"},
        {Request::LoadPopulation{3, "pop"}, R"(LoadPopulation { count: 3, prefix: "pop" })"},
        {Request::SavePopulation{"pop"}, R"(SavePopulation { prefix: "pop" })"},
        {Request::SetMutationProb{0.2f}, "SetMutationProb(0.2)"},
    };
    for (const auto& [request, text] : cases) EXPECT_EQ(debug_line(fmt_debug(request)), text);
}

TEST(MessagesDebug, ResponseShapes) {
    // Variants without fields print their bare names, and empty lists print as [].
    const std::pair<Response, const char*> cases[] = {
        {Response::None{}, "None"},
        {Response::Ack{}, "Ack"},
        {Response::MidiOutputPorts{{"a", "b"}}, R"(MidiOutputPorts(["a", "b"]))"},
        {Response::ClipsNeedEvaluation{}, "ClipsNeedEvaluation([])"},
        {Response::ChanMap{}, "ChanMap([])"},
        {Response::Clip{GenomeRef{9, 0}}, "Clip(GenomeRef(9, 0))"},
        {Response::ClipInfo{ClipInfo{}, {orvel::Instruction{orvel::Jmp{0}}}},
         R"(ClipInfo { info: ClipInfo { generation: None, length: 0, fitness: None, comment: "", clip_ref: None }, clip: [Jmp(0)] })"},
        {Response::PlaybackProgress{-2, 0.25f, "1/4", "+ 1/4"},
         R"(PlaybackProgress { instruction_idx: -2, elapsed_real: 0.25, elapsed_qns: "1/4", instruction: "+ 1/4" })"},
        {Response::AutoEvaluationScheduled{100}, "AutoEvaluationScheduled { target_generation: 100 }"},
        {Response::AutoEvolutionComplete{100}, "AutoEvolutionComplete { final_generation: 100 }"},
        {Response::MutationProb{1.0f}, "MutationProb(1.0)"},
        {Response::Bpm{120}, "Bpm(120)"},
    };
    for (const auto& [response, text] : cases) EXPECT_EQ(debug_line(fmt_debug(response)), text);
}

TEST(MessagesDebug, ReplyPrintsItsContent) {
    // A Reply prints only what it holds, with no wrapper around the value or the error.
    EXPECT_EQ(debug_line(fmt_debug(Reply{Response::Ack{}})), "Ack");
    EXPECT_EQ(debug_line(fmt_debug(Reply{std::unexpected(EngineError{EngineError::MidiDeviceIo{"invalid port"}})})),
              R"(MidiDeviceIo("invalid port"))");
    EXPECT_EQ(debug_line(fmt_debug(EngineError{EngineError::OperationNotAvailable{Request::GetCurrentClip{}}})),
              "OperationNotAvailable(GetCurrentClip)");
}

TEST(EngineErrorText, EveryVariant) {
    using E = EngineError;
    // OperationNotAvailable embeds the request's one-line debug form after its lead text.
    const std::pair<EngineError, const char*> cases[] = {
        {E::OperationNotAvailable{Request::GetCurrentClip{}}, "operation not available: GetCurrentClip"},
        {E::OperationNotAvailable{Request::PlayClip{GenomeRef{77, 3}, false}},
         "operation not available: PlayClip { clip_ref: GenomeRef(77, 3), song: false }"},
        {E::MidiDeviceIo{"port 'x' not found"}, "MIDI device I/O error: port 'x' not found"},
        {E::MidiSequencer{"invalid channel: 16"}, "MIDI sequencer error: invalid channel: 16"},
        {E::InvalidMutationProbability{2.0f}, "mutation probability must be between 0.0 and 1.0, got 2"},
        {E::ClipIndexOutOfBounds{7, 6}, "clip index 7 out of bounds (max. 6)"},
        {E::InstructionIndexOutOfBounds{5, 5}, "instruction index 5 out of bounds (max. 5)"},
        {E::FileError{"/tmp/x.gn", "No such file or directory (os error 2)"},
         "file error - '/tmp/x.gn': No such file or directory (os error 2)"},
        {E::NoPopulationPath{}, "no population path set"},
        {E::InvalidBpm{0}, "BPM must be greater than 0, got 0"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_text(), text);
}

TEST(EngineErrorText, RefusedRequestStaysOnOneLine) {
    // The comment holds a quote and a newline, both escaped in the text.
    const EngineError e = EngineError::OperationNotAvailable{Request::SetClipComment{GenomeRef{1, 0}, "a\"b\nc"}};
    EXPECT_EQ(e.to_text(), R"(operation not available: SetClipComment { clip_ref: GenomeRef(1, 0), comment: "a\"b\nc" })");
    // A raw newline would split the message over two lines.
    EXPECT_EQ(e.to_text().find('\n'), std::string::npos);
}

TEST(EngineErrorText, MutationProbabilityInPlainDecimal) {
    // Values are printed without exponents: 1e20 is written out in full, 1.0000001f keeps the
    // digits that tell it from 1, and NaN and the infinities are named.
    const std::pair<float, const char*> cases[] = {
        {2.0f, "2"},
        {1.5f, "1.5"},
        {1e20f, "100000000000000000000"},
        {-0.25f, "-0.25"},
        {1.0000001f, "1.0000001"},
        {-1e-5f, "-0.00001"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    const std::string lead = "mutation probability must be between 0.0 and 1.0, got ";
    for (const auto& [value, text] : cases) {
        // Streaming the value names the failing case in the test output.
        EXPECT_EQ(EngineError{EngineError::InvalidMutationProbability{value}}.to_text(), lead + text) << value;
    }
}

TEST(Messages, CopiedRequestSharesItsClipAndCopiesByValueClips) {
    const SharedClip clip = empty_clip();
    const Request prefix = Request::UpdatePrefix{clip};
    const Request copy = prefix;  // NOLINT(performance-unnecessary-copy-initialization)
    ASSERT_TRUE(copy.is<Request::UpdatePrefix>());
    // Copying the request copies the shared pointer, so both point to one clip.
    EXPECT_EQ(std::get<Request::UpdatePrefix>(copy.v).clip.get(), clip.get());

    orvel::ClipGenome g;
    g.comment = "mine";
    // UpdateClip holds its genome by value, so changing `update` leaves `kept` with "mine".
    Request update = Request::UpdateClip{GenomeRef{1, 1}, g};
    const Request kept = update;
    std::get<Request::UpdateClip>(update.v).clip.comment = "changed";
    EXPECT_EQ(std::get<Request::UpdateClip>(kept.v).clip.comment, "mine");
}

}  // namespace
}  // namespace cantovia
