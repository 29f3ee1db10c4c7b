// Clip instructions and their text form.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "sequencer.hpp"

namespace orvel {

namespace {

std::string unknown_instruction(std::string_view t) { return "unknown instruction: " + std::string(t); }

// Splits at every single blank; two blanks in a row give an empty piece, "" gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t pos = s.find(sep, start);
        // No separator is left, so the rest becomes the last piece, even when it is empty; the
        // result therefore always holds at least one piece.
        if (pos == std::string_view::npos) {
            pieces.push_back(s.substr(start));
            return pieces;
        }
        pieces.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

// Returns a Result so that each argument parser can hand its finished instruction straight back.
Result<Instruction> call(Action a) { return Instruction{Call{std::move(a)}}; }

// Reads channel, note, velocity and duration from the first four pieces; pieces beyond the fourth
// are ignored. The fields are parsed in that order, and the first one that fails passes its own
// error text up unchanged.
Result<Instruction> parse_note(std::string_view rest) {
    const auto p = split(rest, ' ');
    if (p.size() < 4) return std::unexpected(std::string("'n' requires 4 arguments"));
    auto channel = parse_u8(p[0]);
    if (!channel) return std::unexpected(channel.error());
    auto note = Note::parse(p[1]);
    if (!note) return std::unexpected(note.error());
    auto velocity = Velocity::parse(p[2]);
    if (!velocity) return std::unexpected(velocity.error());
    auto duration = Duration::parse(p[3]);
    if (!duration) return std::unexpected(duration.error());
    return call(Action{QueueNote{*channel, *note, *velocity, *duration}});
}

// Reads channel, comma-separated note list, velocity, step, pulses, steps and offset, in that
// order, ignoring any eighth piece onward. Because the list is read second, a bad note is reported
// before a bad velocity or count.
Result<Instruction> parse_sequence(std::string_view rest, WorkCheck check) {
    const auto p = split(rest, ' ');
    if (p.size() < 7) return std::unexpected(std::string("'s' requires 7 arguments"));
    auto channel = parse_u8(p[0]);
    if (!channel) return std::unexpected(channel.error());
    // The list can hold millions of notes: read in place, one note an item.
    std::vector<Note> notes;
    WorkCount count(check);
    // Each pass parses the text up to the next comma; with no comma left, substr(0, npos) takes
    // the whole remainder. An empty list or a trailing comma hands an empty piece to Note::parse,
    // and a parsed list always holds at least one note.
    for (std::string_view list = p[1];;) {
        const std::size_t comma = list.find(',');
        auto note = Note::parse(list.substr(0, comma));
        if (!note) return std::unexpected(note.error());
        notes.push_back(*note);
        // Counts one unit of work per note, so that `check` is called at intervals however long
        // the list is.
        count();
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    auto velocity = Velocity::parse(p[2]);
    if (!velocity) return std::unexpected(velocity.error());
    auto step = Duration::parse(p[3]);
    if (!step) return std::unexpected(step.error());
    auto pulses = parse_u32(p[4]);
    if (!pulses) return std::unexpected(pulses.error());
    auto steps = parse_u32(p[5]);
    if (!steps) return std::unexpected(steps.error());
    auto offset = parse_u32(p[6]);
    if (!offset) return std::unexpected(offset.error());
    return call(Action{QueueSequence{*channel, std::move(notes), *velocity, *step, *pulses, *steps, *offset}});
}

// Channel, control number and value are each parsed as an unsigned 8-bit number; extra pieces are
// ignored.
Result<Instruction> parse_control(std::string_view rest) {
    const auto p = split(rest, ' ');
    if (p.size() < 3) return std::unexpected(std::string("'cc' requires 3 arguments"));
    auto channel = parse_u8(p[0]);
    if (!channel) return std::unexpected(channel.error());
    auto control = parse_u8(p[1]);
    if (!control) return std::unexpected(control.error());
    auto value = parse_u8(p[2]);
    if (!value) return std::unexpected(value.error());
    return call(Action{QueueControl{*channel, *control, *value}});
}

}  // namespace

// Chooses the form by prefix. Texts shorter than two characters fail first, so every prefix test
// below works on at least two characters. For example, "j -3" gives Jmp{-3} and "nop" gives
// Jmp{0}, while "n " alone reaches parse_note with an empty rest and fails its argument count.
Result<Instruction> Instruction::parse(std::string_view t, WorkCheck check) {
    if (t.size() < 2) return std::unexpected(unknown_instruction(t));
    if (t.starts_with("+ ")) {
        auto d = Duration::parse(t.substr(2));
        if (!d) return std::unexpected(d.error());
        return Instruction{Tick{*d}};
    }
    if (t.starts_with("j ")) {
        auto k = parse_i32(t.substr(2));
        if (!k) return std::unexpected(k.error());
        return Instruction{Jmp{*k}};
    }
    if (t == "nop") return Instruction{Jmp{0}};
    if (t.starts_with("n ")) return parse_note(t.substr(2));
    if (t.starts_with("s ")) return parse_sequence(t.substr(2), check);
    // Any two-character text still left cannot carry the three-character "cc " prefix, so it is
    // rejected here as unknown.
    if (t.size() == 2) return std::unexpected(unknown_instruction(t));
    if (t.starts_with("cc ")) return parse_control(t.substr(3));
    return std::unexpected(unknown_instruction(t));
}

// Writes the forms that parse reads. Jmp{0} is written as "j 0" rather than "nop", and both parse
// back to Jmp{0}. The Writer keeps `check` so that long sequence note lists can report progress
// while they are written.
std::string Instruction::to_text(WorkCheck check) const {
    struct Writer {
        WorkCheck check;
        std::string operator()(const Tick& x) const { return "+ " + x.duration.to_text(); }
        std::string operator()(const Jmp& x) const { return "j " + std::to_string(x.offset); }
        std::string operator()(const Call& x) const {
            return std::visit(
                [this](const auto& a) -> std::string {
                    using A = std::decay_t<decltype(a)>;
                    if constexpr (std::is_same_v<A, QueueNote>) {
                        return "n " + std::to_string(a.channel) + " " + a.note.to_text() + " " +
                               a.velocity.to_text() + " " + a.duration.to_text();
                    } else if constexpr (std::is_same_v<A, QueueSequence>) {
                        // The list can hold millions of notes: one note an item.
                        std::string text = "s " + std::to_string(a.channel) + " ";
                        WorkCount count(check);
                        for (std::size_t i = 0; i < a.notes.size(); ++i) {
                            if (i > 0) text += ',';
                            text += a.notes[i].to_text();
                            count();
                        }
                        // Moving `text` lets the long note list be appended to rather than copied
                        // for each concatenation.
                        return std::move(text) + " " + a.velocity.to_text() + " " + a.step.to_text() + " " +
                               std::to_string(a.pulses) + " " + std::to_string(a.steps) + " " +
                               std::to_string(a.offset);
                    } else {
                        return "cc " + std::to_string(a.channel) + " " + std::to_string(a.control) + " " +
                               std::to_string(a.value);
                    }
                },
                x.action.v);
        }
    };
    return std::visit(Writer{check}, v);
}

// Builds a debug value that names the action's alternative and lists its fields in the order of
// the text form.
DebugValue fmt_debug(const Action& a) {
    return std::visit(
        [](const auto& x) -> DebugValue {
            using A = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<A, QueueNote>) {
                return debug_variant("QueueNote", x.channel, x.note, x.velocity, x.duration);
            } else if constexpr (std::is_same_v<A, QueueSequence>) {
                return debug_variant("QueueSequence", x.channel, x.notes, x.velocity, x.step, x.pulses, x.steps,
                                     x.offset);
            } else {
                return debug_variant("QueueControl", x.channel, x.control, x.value);
            }
        },
        a.v);
}

DebugValue fmt_debug(const Instruction& i) {
    return std::visit(
        [](const auto& x) -> DebugValue {
            using I = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<I, Tick>) {
                return debug_variant("Tick", x.duration);
            } else if constexpr (std::is_same_v<I, Jmp>) {
                return debug_variant("Jmp", x.offset);
            } else {
                return debug_variant("Call", x.action);
            }
        },
        i.v);
}

// Copies in chunks of at most WorkCheck::EVERY instructions and calls `check` after each chunk.
// For example, 2.5 × EVERY instructions take three inserts and three checks, while an empty range
// makes no call at all.
void append_instructions(std::vector<Instruction>& to, std::vector<Instruction>::const_iterator first,
                         std::vector<Instruction>::const_iterator last, WorkCheck check) {
    while (first != last) {
        const auto chunk = std::min<std::ptrdiff_t>(last - first, WorkCheck::EVERY);
        to.insert(to.end(), first, first + chunk);
        first += chunk;
        check();
    }
}

std::vector<Instruction> copy_instructions(const std::vector<Instruction>& from, WorkCheck check) {
    std::vector<Instruction> to;
    // Reserving the full size first keeps the chunked inserts from reallocating part way through.
    to.reserve(from.size());
    append_instructions(to, from.begin(), from.end(), check);
    return to;
}

// Destroys the instructions from the end in chunks of at most WorkCheck::EVERY, calling `check`
// after each chunk; erasing at the end means no remaining element is moved. The emptied buffer's
// whole capacity, in bytes, is then passed to give_back_pages, and the swap leaves `clip` with no
// storage at all.
void release_instructions(std::vector<Instruction>& clip, WorkCheck check) {
    while (!clip.empty()) {
        const auto chunk = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(clip.size()), WorkCheck::EVERY);
        clip.erase(clip.end() - chunk, clip.end());
        check();
    }
    give_back_pages(clip.data(), clip.capacity() * sizeof(Instruction), check);
    std::vector<Instruction>().swap(clip);
}

}  // namespace orvel
