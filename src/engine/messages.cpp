// Debug forms and message texts of the engine messages.
#include "engine/messages.hpp"

#include <string_view>

namespace cantovia {

using orvel::debug_atom;
using orvel::debug_variant;
using orvel::DebugRecord;
using orvel::DebugValue;
using orvel::fmt_debug;

namespace {

// A shared clip prints as the clip itself.
DebugValue shared_clip(const SharedClip& clip) {
    // An empty pointer prints as the atom None. Otherwise the pointed-to clip's own debug form is
    // used, so the pointer itself never shows up in the output.
    return clip ? fmt_debug(*clip) : debug_atom("None");
}

// Holds one call overload for each Request variant, for use with std::visit. std::visit needs
// every alternative to be callable, so a variant added to Request::Variant without an overload
// here does not compile. Empty structs print as bare atoms, single or unnamed members as items,
// and named members as record fields.
struct RequestForm {
    using R = Request;
    DebugValue operator()(const R::GetMidiOutputPorts&) const { return debug_atom("GetMidiOutputPorts"); }
    // The port name prints as an item, exactly as the request carries it.
    DebugValue operator()(const R::SetMidiOutputPort& x) const { return debug_variant("SetMidiOutputPort", x.port); }
    DebugValue operator()(const R::UnsetMidiOutputPort&) const { return debug_atom("UnsetMidiOutputPort"); }
    DebugValue operator()(const R::GetSendMidiClock&) const { return debug_atom("GetSendMidiClock"); }
    DebugValue operator()(const R::SetSendMidiClock& x) const {
        return debug_variant("SetSendMidiClock", x.send_clock);
    }
    DebugValue operator()(const R::EvolveGeneration&) const { return debug_atom("EvolveGeneration"); }
    DebugValue operator()(const R::SetClipFitness& x) const {
        // Clip handle and fitness are named fields, so the two members cannot be read in the wrong
        // order.
        return DebugRecord("SetClipFitness").field("clip_ref", x.clip_ref).field("fitness", x.fitness).done();
    }
    DebugValue operator()(const R::IncClipFitness& x) const {
        return DebugRecord("IncClipFitness").field("clip_ref", x.clip_ref).field("delta", x.delta).done();
    }
    DebugValue operator()(const R::AutoScoreClip& x) const { return debug_variant("AutoScoreClip", x.clip_ref); }
    DebugValue operator()(const R::AutoEvaluateNext& x) const {
        return debug_variant("AutoEvaluateNext", x.generations);
    }
    DebugValue operator()(const R::GetPopulationInfo&) const { return debug_atom("GetPopulationInfo"); }
    // The selector prints through fmt_debug(ClipSelector) below, as BestClip or RandomClip.
    DebugValue operator()(const R::GetClip& x) const { return debug_variant("GetClip", x.selector); }
    DebugValue operator()(const R::GetClipInfo& x) const { return debug_variant("GetClipInfo", x.clip_ref); }
    DebugValue operator()(const R::EditClipInstruction& x) const {
        // The replacement instruction is printed in full. on_edit_clip_instruction checks
        // instruction_id against the clip's length only when it handles the request, so an
        // out-of-range id still prints here.
        return DebugRecord("EditClipInstruction")
            .field("clip_ref", x.clip_ref)
            .field("instruction_id", x.instruction_id)
            .field("instruction", x.instruction)
            .done();
    }
    DebugValue operator()(const R::SetClipComment& x) const {
        return DebugRecord("SetClipComment").field("clip_ref", x.clip_ref).field("comment", x.comment).done();
    }
    DebugValue operator()(const R::UpdateClip& x) const {
        return DebugRecord("UpdateClip").field("clip_ref", x.clip_ref).field("clip", x.clip).done();
    }
    // The whole clip list is one item. on_update_population drops any clips beyond the population
    // size, but every clip received is printed.
    DebugValue operator()(const R::UpdatePopulation& x) const { return debug_variant("UpdatePopulation", x.clips); }
    DebugValue operator()(const R::GetPrefixClip&) const { return debug_atom("GetPrefixClip"); }
    DebugValue operator()(const R::UpdatePrefix& x) const {
        // The prefix clip goes through shared_clip, so an UpdatePrefix carrying no clip reads as
        // UpdatePrefix(None).
        return orvel::debug_items("UpdatePrefix", {shared_clip(x.clip)});
    }
    DebugValue operator()(const R::ClearPrefix&) const { return debug_atom("ClearPrefix"); }
    DebugValue operator()(const R::GetCurrentClip&) const { return debug_atom("GetCurrentClip"); }
    DebugValue operator()(const R::PlayClip& x) const {
        return DebugRecord("PlayClip").field("clip_ref", x.clip_ref).field("song", x.song).done();
    }
    DebugValue operator()(const R::PlayClipFromFile& x) const { return debug_variant("PlayClipFromFile", x.path); }
    DebugValue operator()(const R::LoopClips& x) const { return debug_variant("LoopClips", x.selector); }
    // Same treatment as UpdatePrefix: the clip to loop next, or None.
    DebugValue operator()(const R::LoopNext& x) const { return orvel::debug_items("LoopNext", {shared_clip(x.clip)}); }
    DebugValue operator()(const R::StopPlayback&) const { return debug_atom("StopPlayback"); }
    DebugValue operator()(const R::LoadClipFromFile& x) const {
        return DebugRecord("LoadClipFromFile").field("clip_ref", x.clip_ref).field("path", x.path).done();
    }
    DebugValue operator()(const R::SaveClipToFile& x) const {
        return DebugRecord("SaveClipToFile").field("clip_ref", x.clip_ref).field("path", x.path).done();
    }
    DebugValue operator()(const R::LoadPrefixFromFile& x) const {
        return debug_variant("LoadPrefixFromFile", x.path);
    }
    DebugValue operator()(const R::LoadPopulation& x) const {
        // The count is shown as stored. on_load_population reads the maximum std::size_t as "the
        // whole population", and that value still prints as the raw number.
        return DebugRecord("LoadPopulation").field("count", x.count).field("prefix", x.prefix).done();
    }
    DebugValue operator()(const R::SavePopulation& x) const {
        return DebugRecord("SavePopulation").field("prefix", x.prefix).done();
    }
    DebugValue operator()(const R::GetChanMap&) const { return debug_atom("GetChanMap"); }
    DebugValue operator()(const R::InsertChanMap& x) const {
        // Two unnamed items, lane first and channel second. on_insert_chan_map refuses either
        // value when it is 16 or more, but the request prints as received.
        return debug_variant("InsertChanMap", x.lane, x.channel);
    }
    DebugValue operator()(const R::GetMutationProb&) const { return debug_atom("GetMutationProb"); }
    DebugValue operator()(const R::SetMutationProb& x) const {
        return debug_variant("SetMutationProb", x.probability);
    }
    DebugValue operator()(const R::GetBpm&) const { return debug_atom("GetBpm"); }
    DebugValue operator()(const R::SetBpm& x) const { return debug_variant("SetBpm", x.bpm); }
    DebugValue operator()(const R::Shutdown&) const { return debug_atom("Shutdown"); }
};

// Works like RequestForm, but over the 20 Response variants. None and Ack carry no data and print
// as atoms.
struct ResponseForm {
    using R = Response;
    DebugValue operator()(const R::None&) const { return debug_atom("None"); }
    DebugValue operator()(const R::Ack&) const { return debug_atom("Ack"); }
    DebugValue operator()(const R::MidiOutputPorts& x) const { return debug_variant("MidiOutputPorts", x.ports); }
    DebugValue operator()(const R::SendMidiClock& x) const { return debug_variant("SendMidiClock", x.send_clock); }
    DebugValue operator()(const R::GenerationAdvanced& x) const {
        return debug_variant("GenerationAdvanced", x.stats);
    }
    DebugValue operator()(const R::ClipsNeedEvaluation& x) const {
        return debug_variant("ClipsNeedEvaluation", x.clips);
    }
    DebugValue operator()(const R::PopulationInfo& x) const {
        return DebugRecord("PopulationInfo").field("stats", x.stats).field("population", x.population).done();
    }
    // Only the handle prints here. The clip's contents are not looked up.
    DebugValue operator()(const R::Clip& x) const { return debug_variant("Clip", x.clip_ref); }
    DebugValue operator()(const R::ClipInfo& x) const {
        return DebugRecord("ClipInfo").field("info", x.info).field("clip", x.clip).done();
    }
    // The clip goes through shared_clip, so an empty pointer reads as ClipGenome(None).
    DebugValue operator()(const R::ClipGenome& x) const {
        return orvel::debug_items("ClipGenome", {shared_clip(x.clip)});
    }
    DebugValue operator()(const R::PlaybackStarted& x) const { return debug_variant("PlaybackStarted", x.info); }
    DebugValue operator()(const R::PlaybackProgress& x) const {
        // Fields print in declaration order. elapsed_qns and instruction are already text and
        // print as strings.
        return DebugRecord("PlaybackProgress")
            .field("instruction_idx", x.instruction_idx)
            .field("elapsed_real", x.elapsed_real)
            .field("elapsed_qns", x.elapsed_qns)
            .field("instruction", x.instruction)
            .done();
    }
    DebugValue operator()(const R::PlaybackFinished&) const { return debug_atom("PlaybackFinished"); }
    DebugValue operator()(const R::PlaybackStopped&) const { return debug_atom("PlaybackStopped"); }
    DebugValue operator()(const R::AutoEvaluationScheduled& x) const {
        return DebugRecord("AutoEvaluationScheduled").field("target_generation", x.target_generation).done();
    }
    DebugValue operator()(const R::AutoEvolutionComplete& x) const {
        return DebugRecord("AutoEvolutionComplete").field("final_generation", x.final_generation).done();
    }
    DebugValue operator()(const R::AutoEvaluatingClip& x) const {
        return debug_variant("AutoEvaluatingClip", x.info);
    }
    DebugValue operator()(const R::ChanMap& x) const { return debug_variant("ChanMap", x.entries); }
    DebugValue operator()(const R::MutationProb& x) const { return debug_variant("MutationProb", x.probability); }
    DebugValue operator()(const R::Bpm& x) const { return debug_variant("Bpm", x.bpm); }
};

// Debug forms of the 9 EngineError variants, visited from fmt_debug(const EngineError&).
struct ErrorForm {
    using E = EngineError;
    DebugValue operator()(const E::OperationNotAvailable& x) const {
        // The refused request is held whole, so its full debug form is nested inside this one.
        return debug_variant("OperationNotAvailable", x.request);
    }
    DebugValue operator()(const E::MidiDeviceIo& x) const { return debug_variant("MidiDeviceIo", x.cause); }
    DebugValue operator()(const E::MidiSequencer& x) const { return debug_variant("MidiSequencer", x.cause); }
    DebugValue operator()(const E::InvalidMutationProbability& x) const {
        return debug_variant("InvalidMutationProbability", x.probability);
    }
    DebugValue operator()(const E::ClipIndexOutOfBounds& x) const {
        return debug_variant("ClipIndexOutOfBounds", x.index, x.max);
    }
    DebugValue operator()(const E::InstructionIndexOutOfBounds& x) const {
        return debug_variant("InstructionIndexOutOfBounds", x.index, x.len);
    }
    DebugValue operator()(const E::FileError& x) const { return debug_variant("FileError", x.path, x.cause); }
    DebugValue operator()(const E::NoPopulationPath&) const { return debug_atom("NoPopulationPath"); }
    DebugValue operator()(const E::InvalidBpm& x) const { return debug_variant("InvalidBpm", x.bpm); }
};

// Builds the user-facing text for each error variant. std::visit needs every overload to return
// the same type, so each one returns std::string.
struct ErrorText {
    using E = EngineError;
    std::string operator()(const E::OperationNotAvailable& x) const {
        // The nested request is flattened to a single line, so this message stays one line however
        // large the request is.
        return "operation not available: " + orvel::debug_line(fmt_debug(x.request));
    }
    std::string operator()(const E::MidiDeviceIo& x) const { return "MIDI device I/O error: " + x.cause; }
    std::string operator()(const E::MidiSequencer& x) const { return "MIDI sequencer error: " + x.cause; }
    std::string operator()(const E::InvalidMutationProbability& x) const {
        // The probability is written with plain_float_text rather than std::to_string.
        return "mutation probability must be between 0.0 and 1.0, got " + orvel::plain_float_text(x.probability);
    }
    std::string operator()(const E::ClipIndexOutOfBounds& x) const {
        // For example, index 7 with max 4 reads "clip index 7 out of bounds (max. 4)".
        return "clip index " + std::to_string(x.index) + " out of bounds (max. " + std::to_string(x.max) + ")";
    }
    std::string operator()(const E::InstructionIndexOutOfBounds& x) const {
        // The len field fills the "max." slot. on_edit_clip_instruction passes the clip's size, so
        // id 5 on a 3-instruction clip reads "instruction index 5 out of bounds (max. 3)".
        return "instruction index " + std::to_string(x.index) + " out of bounds (max. " + std::to_string(x.len) +
               ")";
    }
    // For population files the path is the joined directory and file name. For example, path
    // "a.gn" with cause "x" gives "file error - 'a.gn': x".
    std::string operator()(const E::FileError& x) const { return "file error - '" + x.path + "': " + x.cause; }
    std::string operator()(const E::NoPopulationPath&) const { return "no population path set"; }
    std::string operator()(const E::InvalidBpm& x) const {
        // For example, SetBpm{0} refused as InvalidBpm{0} reads "BPM must be greater than 0, got
        // 0".
        return "BPM must be greater than 0, got " + std::to_string(x.bpm);
    }
};

}  // namespace

// ClipSelector has two values, so anything other than BestClip prints as RandomClip.
DebugValue fmt_debug(ClipSelector s) {
    return debug_atom(s == ClipSelector::BestClip ? "BestClip" : "RandomClip");
}

// Fields print in declaration order. generation and clip_ref are optionals, printed in their
// optional form.
DebugValue fmt_debug(const ClipInfo& info) {
    return DebugRecord("ClipInfo")
        .field("generation", info.generation)
        .field("length", info.length)
        .field("fitness", info.fitness)
        .field("comment", info.comment)
        .field("clip_ref", info.clip_ref)
        .done();
}

DebugValue fmt_debug(const GenerationStats& stats) {
    return DebugRecord("GenerationStats")
        .field("generation", stats.generation)
        .field("mean_fitness", stats.mean_fitness)
        .field("best_fitness", stats.best_fitness)
        .field("worst_fitness", stats.worst_fitness)
        .done();
}

// Each top-level form visits the wrapped variant v with the matching form struct above.
DebugValue fmt_debug(const Request& r) { return std::visit(RequestForm{}, r.v); }
DebugValue fmt_debug(const Response& r) { return std::visit(ResponseForm{}, r.v); }
DebugValue fmt_debug(const EngineError& e) { return std::visit(ErrorForm{}, e.v); }
// No wrapper marks success or failure. A success prints as its Response form and a failure as its
// EngineError form, so Ack and an error variant look alike in kind.
DebugValue fmt_debug(const Reply& r) { return r ? fmt_debug(*r) : fmt_debug(r.error()); }

// Used for the text shown to the user, whereas fmt_debug gives the structured debug form.
std::string EngineError::to_text() const { return std::visit(ErrorText{}, v); }

}  // namespace cantovia
