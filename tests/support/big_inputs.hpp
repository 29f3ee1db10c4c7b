// Big inputs that long-walk tests and benchmarks share.
#pragma once

#include <cstddef>
#include <utility>

#include "sequencer.hpp"

namespace cantovia {

// One step pattern over `notes` notes and no onsets: one long line, nothing to play.
inline orvel::Instruction note_list(std::size_t notes) {
    orvel::QueueSequence s;
    s.notes.assign(notes, orvel::Note::make_raw(60));
    s.velocity = *orvel::Velocity::parse("mf");
    s.step = orvel::Duration::ticks(1);
    return orvel::Instruction{orvel::Call{orvel::Action{std::move(s)}}};
}

}  // namespace cantovia
