// The messages exchanged between the user interface and the engine thread, and the
// records they carry.
//
// `Request`, `Response` and `EngineError` each wrap a std::variant `v` of small structs
// named as the variants, declared in variant order. Structs with unnamed items name their
// members after what they hold; their debug forms print them as items. Build one with
// the variant struct directly:
//
//     Request r = Request::SetBpm{120};
//     Reply ok = Response::Ack{};
//     Reply err = std::unexpected(EngineError{EngineError::InvalidBpm{0}});
//
// A reply is a `Response` or an `EngineError`: `Reply` is std::expected<Response, EngineError>.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "debug.hpp"
#include "evolve.hpp"
#include "ga.hpp"
#include "sequencer.hpp"

namespace cantovia {

using SharedClip = std::shared_ptr<const orvel::ClipGenome>;

// The choice of clip for `GetClip` and `LoopClips`.
enum class ClipSelector : std::uint8_t { BestClip, RandomClip };

// The summary of one clip.
struct ClipInfo {
    std::optional<std::uint64_t> generation;  // absent for a clip that is not an individual
    std::size_t length = 0;                   // the clip's own instructions (the prefix not counted)
    std::optional<float> fitness;
    std::string comment;
    std::optional<orvel::GenomeRef> clip_ref;  // absent for a clip that is not an individual

    friend bool operator==(const ClipInfo&, const ClipInfo&) = default;
};

// Statistics over the evaluated individuals; each fitness is 0.0 when none is evaluated.
struct GenerationStats {
    std::uint64_t generation = 0;
    float mean_fitness = 0.0f;
    float best_fitness = 0.0f;
    float worst_fitness = 0.0f;

    friend bool operator==(const GenerationStats&, const GenerationStats&) = default;
};

namespace detail {
// Lets a message be built from one of its variant structs: `Request r = Request::Shutdown{};`
template <class Msg, class T>
concept MessageAlternative =
    !std::same_as<std::remove_cvref_t<T>, Msg> && std::constructible_from<typename Msg::Variant, T&&>;
}  // namespace detail

// From the user interface to the engine: 38 variants.
struct Request {
    struct GetMidiOutputPorts {};
    struct SetMidiOutputPort {
        std::string port;  // a port name as listed
    };
    struct UnsetMidiOutputPort {};
    struct GetSendMidiClock {};
    struct SetSendMidiClock {
        bool send_clock = false;
    };
    struct EvolveGeneration {};
    struct SetClipFitness {
        orvel::GenomeRef clip_ref;
        float fitness = 0.0f;
    };
    struct IncClipFitness {
        orvel::GenomeRef clip_ref;
        float delta = 0.0f;
    };
    struct AutoScoreClip {
        orvel::GenomeRef clip_ref;
    };
    struct AutoEvaluateNext {
        std::uint64_t generations = 0;
    };
    struct GetPopulationInfo {};
    struct GetClip {
        ClipSelector selector = ClipSelector::BestClip;
    };
    struct GetClipInfo {
        orvel::GenomeRef clip_ref;
    };
    struct EditClipInstruction {
        orvel::GenomeRef clip_ref;
        std::size_t instruction_id = 0;
        orvel::Instruction instruction;
    };
    struct SetClipComment {
        orvel::GenomeRef clip_ref;
        std::string comment;
    };
    struct UpdateClip {
        orvel::GenomeRef clip_ref;
        orvel::ClipGenome clip;
    };
    struct UpdatePopulation {
        std::vector<orvel::ClipGenome> clips;
    };
    struct GetPrefixClip {};
    struct UpdatePrefix {
        SharedClip clip;
    };
    struct ClearPrefix {};
    struct GetCurrentClip {};
    struct PlayClip {
        orvel::GenomeRef clip_ref;
        bool song = false;
    };
    struct PlayClipFromFile {
        std::string path;
    };
    struct LoopClips {
        ClipSelector selector = ClipSelector::BestClip;
    };
    struct LoopNext {
        SharedClip clip;
    };
    struct StopPlayback {};
    struct LoadClipFromFile {
        orvel::GenomeRef clip_ref;
        std::string path;
    };
    struct SaveClipToFile {
        orvel::GenomeRef clip_ref;
        std::string path;
    };
    struct LoadPrefixFromFile {
        std::string path;
    };
    struct LoadPopulation {
        std::size_t count = 0;
        std::string prefix;
    };
    struct SavePopulation {
        std::string prefix;
    };
    struct GetChanMap {};
    struct InsertChanMap {
        std::uint8_t lane = 0;
        std::uint8_t channel = 0;
    };
    struct GetMutationProb {};
    struct SetMutationProb {
        float probability = 0.0f;
    };
    struct GetBpm {};
    struct SetBpm {
        std::uint32_t bpm = 0;
    };
    struct Shutdown {};

    using Variant =
        std::variant<GetMidiOutputPorts, SetMidiOutputPort, UnsetMidiOutputPort, GetSendMidiClock, SetSendMidiClock,
                     EvolveGeneration, SetClipFitness, IncClipFitness, AutoScoreClip, AutoEvaluateNext,
                     GetPopulationInfo, GetClip, GetClipInfo, EditClipInstruction, SetClipComment, UpdateClip,
                     UpdatePopulation, GetPrefixClip, UpdatePrefix, ClearPrefix, GetCurrentClip, PlayClip,
                     PlayClipFromFile, LoopClips, LoopNext, StopPlayback, LoadClipFromFile, SaveClipToFile,
                     LoadPrefixFromFile, LoadPopulation, SavePopulation, GetChanMap, InsertChanMap, GetMutationProb,
                     SetMutationProb, GetBpm, SetBpm, Shutdown>;
    Variant v;

    Request() = default;
    template <class T>
        requires detail::MessageAlternative<Request, T>
    Request(T&& x) : v(std::forward<T>(x)) {}

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v);
    }
};
static_assert(std::variant_size_v<Request::Variant> == 38);

// From the engine to the user interface: 20 variants.
struct Response {
    struct None {};
    struct Ack {};
    struct MidiOutputPorts {
        std::vector<std::string> ports;
    };
    struct SendMidiClock {
        bool send_clock = false;
    };
    struct GenerationAdvanced {
        GenerationStats stats;
    };
    struct ClipsNeedEvaluation {
        std::vector<::cantovia::ClipInfo> clips;
    };
    struct PopulationInfo {
        GenerationStats stats;
        std::vector<::cantovia::ClipInfo> population;
    };
    struct Clip {
        orvel::GenomeRef clip_ref;
    };
    struct ClipInfo {
        ::cantovia::ClipInfo info;
        std::vector<orvel::Instruction> clip;
    };
    struct ClipGenome {
        SharedClip clip;
    };
    struct PlaybackStarted {
        ::cantovia::ClipInfo info;
    };
    struct PlaybackProgress {
        std::int64_t instruction_idx = 0;
        float elapsed_real = 0.0f;
        std::string elapsed_qns;
        std::string instruction;
    };
    struct PlaybackFinished {};
    struct PlaybackStopped {};
    struct AutoEvaluationScheduled {
        std::uint64_t target_generation = 0;
    };
    struct AutoEvolutionComplete {
        std::uint64_t final_generation = 0;
    };
    struct AutoEvaluatingClip {
        ::cantovia::ClipInfo info;
    };
    struct ChanMap {
        std::vector<std::pair<std::uint8_t, std::uint8_t>> entries;  // (lane, channel)
    };
    struct MutationProb {
        float probability = 0.0f;
    };
    struct Bpm {
        std::uint32_t bpm = 0;
    };

    using Variant = std::variant<None, Ack, MidiOutputPorts, SendMidiClock, GenerationAdvanced, ClipsNeedEvaluation,
                                 PopulationInfo, Clip, ClipInfo, ClipGenome, PlaybackStarted, PlaybackProgress,
                                 PlaybackFinished, PlaybackStopped, AutoEvaluationScheduled, AutoEvolutionComplete,
                                 AutoEvaluatingClip, ChanMap, MutationProb, Bpm>;
    Variant v;

    Response() = default;
    template <class T>
        requires detail::MessageAlternative<Response, T>
    Response(T&& x) : v(std::forward<T>(x)) {}

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v);
    }
};
static_assert(std::variant_size_v<Response::Variant> == 20);

// The error reply: 9 variants.
struct EngineError {
    struct OperationNotAvailable {
        Request request;  // the refused request, whole
    };
    struct MidiDeviceIo {
        std::string cause;
    };
    struct MidiSequencer {
        std::string cause;
    };
    struct InvalidMutationProbability {
        float probability = 0.0f;
    };
    struct ClipIndexOutOfBounds {
        std::size_t index = 0;
        std::size_t max = 0;
    };
    struct InstructionIndexOutOfBounds {
        std::size_t index = 0;
        std::size_t len = 0;  // the number of instructions of the clip
    };
    struct FileError {
        std::string path;
        std::string cause;
    };
    struct NoPopulationPath {};
    struct InvalidBpm {
        std::uint32_t bpm = 0;
    };

    using Variant = std::variant<OperationNotAvailable, MidiDeviceIo, MidiSequencer, InvalidMutationProbability,
                                 ClipIndexOutOfBounds, InstructionIndexOutOfBounds, FileError, NoPopulationPath,
                                 InvalidBpm>;
    Variant v;

    EngineError() = default;
    template <class T>
        requires detail::MessageAlternative<EngineError, T>
    EngineError(T&& x) : v(std::forward<T>(x)) {}

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v);
    }

    // The message text shown to the user ("MIDI device I/O error: port 'x' not found", ...).
    std::string to_text() const;
};
static_assert(std::variant_size_v<EngineError::Variant> == 9);

// Every reply on the reply channel: a `Response`, or an `EngineError` as the unexpected value.
using Reply = std::expected<Response, EngineError>;

// Debug forms; render with orvel::debug_line / orvel::debug_pretty.
orvel::DebugValue fmt_debug(ClipSelector s);
orvel::DebugValue fmt_debug(const ClipInfo& info);
orvel::DebugValue fmt_debug(const GenerationStats& stats);
orvel::DebugValue fmt_debug(const Request& r);
orvel::DebugValue fmt_debug(const Response& r);
// Item variants under their names: MidiDeviceIo("invalid port"), InvalidBpm(0), NoPopulationPath.
orvel::DebugValue fmt_debug(const EngineError& e);
// The response or the error, as it is.
orvel::DebugValue fmt_debug(const Reply& r);

}  // namespace cantovia
