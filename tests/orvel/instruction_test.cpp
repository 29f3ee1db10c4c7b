// clip instructions and their text form.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Makes heap_in_use read the sanitizer's own allocation counter instead of mallinfo2.
#define HEAP_OF_A_SANITIZER 1
// The sanitizer runtime's (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "sequencer.hpp"
#include "support/check_count.hpp"

using namespace orvel;

namespace {

// Messages the parser reports for integer fields, named once because many error cases share them.
const std::string kEmpty = "cannot parse integer from empty string";
const std::string kInvalid = "invalid digit found in string";
const std::string kLarge = "number too large to fit in target type";

Note raw(std::int8_t n) { return Note::make_raw(n); }
Velocity vel(Velocity::Kind k) { return Velocity::make(k); }
// These builders wrap each action in Call, so the cases below stay short.
Instruction call(Action a) { return Instruction{Call{std::move(a)}}; }
Instruction note(std::uint8_t c, Note n, Velocity v, Duration d) { return call(Action{QueueNote{c, n, v, d}}); }
Instruction seq(std::uint8_t c, std::vector<Note> ns, Velocity v, Duration d, std::uint32_t p, std::uint32_t s,
                std::uint32_t o) {
    return call(Action{QueueSequence{c, std::move(ns), v, d, p, s, o}});
}
Instruction cc(std::uint8_t c, std::uint8_t k, std::uint8_t x) { return call(Action{QueueControl{c, k, x}}); }

// Maps success to "<ok>", so a case that expects an error fails with a readable string.
std::string err(const Result<Instruction>& r) { return r ? std::string("<ok>") : r.error(); }

}  // namespace

TEST(Instruction, ToText) {
    // Each kind has a mnemonic: + tick, j jump, n note, s sequence, cc control. Durations write as
    // n/d beats, Nt ticks, * begin and - end; notes as kind@root:degree or raw @n, sequences join
    // their notes with commas, and a raw velocity writes as @n.
    const std::vector<std::pair<Instruction, std::string>> cases{
        {Instruction{Tick{Duration::beats(1, 4)}}, "+ 1/4"},
        {Instruction{Tick{Duration::ticks(12)}}, "+ 12t"},
        {Instruction{Tick{Duration::begin()}}, "+ *"},
        {Instruction{Jmp{-3}}, "j -3"},
        {Instruction{Jmp{0}}, "j 0"},
        {note(0, Note::make_scale(Note::Kind::Maj, 62, 4), vel(Velocity::Kind::Mf), Duration::beats(1, 8)),
         "n 0 maj@62:4 mf 1/8"},
        {seq(1,
             {Note::make_scale(Note::Kind::Min, 50, 0), Note::make_scale(Note::Kind::Min, 50, 2)},
             vel(Velocity::Kind::F), Duration::beats(1, 16), 3, 8, 0),
         "s 1 min@50:0,min@50:2 f 1/16 3 8 0"},
        {cc(0, 74, 100), "cc 0 74 100"},
        {note(3, raw(60), Velocity::make_raw(100), Duration::end()), "n 3 @60 @100 -"},
    };
    for (const auto& [i, text] : cases) EXPECT_EQ(i.to_text(), text);
}

TEST(Instruction, ParseOk) {
    // Extra words after the last required argument are ignored, velocity names accept upper case,
    // a jump takes a leading + and the full 32-bit signed range, and nop reads as a zero jump.
    const std::vector<std::pair<std::string, Instruction>> cases{
        {"+ 1/4", Instruction{Tick{Duration::beats(1, 4)}}},
        {"+ 5tt", Instruction{Tick{Duration::ticks(5)}}},
        {"+ *", Instruction{Tick{Duration::begin()}}},
        {"+ -", Instruction{Tick{Duration::end()}}},
        {"j -3", Instruction{Jmp{-3}}},
        {"j +5", Instruction{Jmp{5}}},
        {"j -2147483648", Instruction{Jmp{-2147483647 - 1}}},
        {"nop", Instruction{Jmp{0}}},
        {"n 0 @60 mf 1/4", note(0, raw(60), vel(Velocity::Kind::Mf), Duration::beats(1, 4))},
        {"n 0 @60 mf 1/4 extra words", note(0, raw(60), vel(Velocity::Kind::Mf), Duration::beats(1, 4))},
        {"n 200 maj@62:4 FF *", note(200, Note::make_scale(Note::Kind::Maj, 62, 4), vel(Velocity::Kind::Ff),
                                     Duration::begin())},
        {"s 0 @60,@62 f 1/8 3 8 0",
         seq(0, {raw(60), raw(62)}, vel(Velocity::Kind::F), Duration::beats(1, 8), 3, 8, 0)},
        {"s 1 min@50:0,min@50:2 f 1/16 3 8 0 more",
         seq(1, {Note::make_scale(Note::Kind::Min, 50, 0), Note::make_scale(Note::Kind::Min, 50, 2)},
             vel(Velocity::Kind::F), Duration::beats(1, 16), 3, 8, 0)},
        {"s 0 @60 - 2t 9 4 4294967295", seq(0, {raw(60)}, vel(Velocity::Kind::None), Duration::ticks(2), 9, 4,
                                             4294967295u)},
        {"cc 0 74 100", cc(0, 74, 100)},
        {"cc 0 7 100 ", cc(0, 7, 100)},
        {"cc 255 255 255 x", cc(255, 255, 255)},
    };
    for (const auto& [text, i] : cases) {
        auto r = Instruction::parse(text);
        ASSERT_TRUE(r) << text << ": " << r.error();
        EXPECT_EQ(*r, i) << text;
    }
    // nop writes back as j 0, so its text does not survive a round trip though the instruction
    // does.
    EXPECT_EQ(Instruction::parse("nop")->to_text(), "j 0");
}

TEST(Instruction, ParseErrors) {
    // Mnemonics are case-sensitive and need exactly one following space; arguments split on single
    // spaces, so a doubled space makes an empty field and a trailing space joins the last field.
    // The count is checked before contents, and the first failing field decides: "n 0 @60  mf 1/4"
    // has an empty third field, hence an unknown empty velocity.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "unknown instruction: "},
        {"x", "unknown instruction: x"},
        {"n", "unknown instruction: n"},
        {"+", "unknown instruction: +"},
        {"jj", "unknown instruction: jj"},
        {"cc", "unknown instruction: cc"},
        {"nop ", "unknown instruction: nop "},
        {"NOP", "unknown instruction: NOP"},
        {"N 0 @60 mf 1/4", "unknown instruction: N 0 @60 mf 1/4"},
        {"ccc 0 7 1", "unknown instruction: ccc 0 7 1"},
        {"+1/4", "unknown instruction: +1/4"},
        {"+ 1/4 ", kInvalid},
        {"+  1/4", kInvalid},
        {"+ ", "invalid duration: "},
        {"+ 1/2/3", "invalid duration: 1/2/3"},
        {"j ", kEmpty},
        {"j 2147483648", kLarge},
        {"j -2147483649", "number too small to fit in target type"},
        {"j 1.5", kInvalid},
        {"n ", "'n' requires 4 arguments"},
        {"n 0 @60 mf", "'n' requires 4 arguments"},
        {"n 0 @60  mf 1/4", "unknown velocity: "},
        {"n 256 @60 mf 1/4", kLarge},
        {"n x @60 mf 1/4", kInvalid},
        {"n 0 @128 mf 1/4", kLarge},
        {"n 0 60 mf 1/4", "unknown note: 60"},
        {"n 0 @60 @100 1/4", "unknown velocity: @100"},
        {"n 0 @60 mf 1/x", kInvalid},
        {"n 0 @60 mf 1", "invalid duration: 1"},
        {"n x y z w", kInvalid},  // the first failing piece decides
        {"s ", "'s' requires 7 arguments"},
        {"s 0 @60 f 1/8 3 8", "'s' requires 7 arguments"},
        {"s 0 @60,,@62 f 1/8 3 8 0", "unknown note: "},
        {"s 0 @60, f 1/8 3 8 0", "unknown note: "},
        {"s 0  f 1/8 3 8", "'s' requires 7 arguments"},
        {"s 0  f 1/8 3 8 0", "unknown note: "},
        {"s 0  f 1/8 3 8 0 1", "unknown note: "},
        {"s 0 @60 g 1/8 3 8 0", "unknown velocity: g"},
        {"s 0 @60 f 1/8 -3 8 0", kInvalid},
        {"s 0 @60 f 1/8 3 4294967296 0", kLarge},
        {"s 0 @60 f 1/8 3 8 x", kInvalid},
        {"cc ", "'cc' requires 3 arguments"},
        {"cc 0 7", "'cc' requires 3 arguments"},
        {"cc 0 7 256", kLarge},
        {"cc 0  7", "cannot parse integer from empty string"},
        {"cc 0 -7 1", kInvalid},
    };
    // The guillemets around the input make leading and trailing spaces visible in a failure.
    for (const auto& [text, error] : cases) EXPECT_EQ(err(Instruction::parse(text)), error) << "«" << text << "»";
}

TEST(Instruction, RoundTrip) {
    // Edge values must survive writing and reading back: a zero denominator, zero ticks, both ends
    // of the jump range, degree -128, the largest 64-bit tick count and zeros in the three
    // trailing counts.
    const std::vector<Instruction> all{
        Instruction{Tick{Duration::beats(3, 8)}},
        Instruction{Tick{Duration::beats(1, 0)}},
        Instruction{Tick{Duration::ticks(0)}},
        Instruction{Tick{Duration::end()}},
        Instruction{Jmp{-2147483647 - 1}},
        Instruction{Jmp{2147483647}},
        note(15, Note::make_scale(Note::Kind::Phr, 64, -128), vel(Velocity::Kind::Pppp), Duration::begin()),
        note(0, raw(-128), vel(Velocity::Kind::None), Duration::ticks(18446744073709551615ull)),
        seq(3, {Note::make_scale(Note::Kind::HMin, 1, 2), raw(0), Note::make_scale(Note::Kind::MMin, 255, 127)},
            vel(Velocity::Kind::Ffff), Duration::end(), 0, 0, 0),
        cc(9, 0, 127),
    };
    for (const auto& i : all) {
        auto r = Instruction::parse(i.to_text());
        ASSERT_TRUE(r) << i.to_text() << ": " << r.error();
        EXPECT_EQ(*r, i) << i.to_text();
    }
    // A Raw velocity is written but has no reader form.
    const auto raw_vel = note(0, raw(60), Velocity::make_raw(100), Duration::beats(1, 4));
    EXPECT_EQ(err(Instruction::parse(raw_vel.to_text())), "unknown velocity: @100");
}

TEST(Instruction, DebugForms) {
    // The debug form names each variant and nests them: a note instruction shows
    // Call(QueueNote(...)), kinds print as bare names and durations as Beats, Ticks, Begin or End.
    EXPECT_EQ(debug_line_of(Instruction{Tick{Duration::beats(1, 4)}}), "Tick(Beats(1, 4))");
    EXPECT_EQ(debug_line_of(Instruction{Jmp{-3}}), "Jmp(-3)");
    EXPECT_EQ(debug_line_of(note(0, raw(60), vel(Velocity::Kind::Mf), Duration::ticks(12))),
              "Call(QueueNote(0, Raw(60), Mf, Ticks(12)))");
    EXPECT_EQ(debug_line_of(seq(1, {Note::make_scale(Note::Kind::Min, 50, 0), raw(62)}, vel(Velocity::Kind::F),
                                Duration::beats(1, 16), 3, 8, 0)),
              "Call(QueueSequence(1, [Min(50, 0), Raw(62)], F, Beats(1, 16), 3, 8, 0))");
    EXPECT_EQ(debug_line_of(cc(0, 74, 100)), "Call(QueueControl(0, 74, 100))");
    const Action a{QueueControl{0, 74, 100}};
    EXPECT_EQ(debug_line_of(a), "QueueControl(0, 74, 100)");
    // In the pretty form each argument goes on its own line, even when there is only one.
    EXPECT_EQ(debug_pretty_of(Instruction{Jmp{0}}), "Jmp(\n    0,\n)");
    EXPECT_EQ(debug_pretty_of(note(0, raw(60), vel(Velocity::Kind::Mf), Duration::end())),
              "Call(\n"
              "    QueueNote(\n"
              "        0,\n"
              "        Raw(\n"
              "            60,\n"
              "        ),\n"
              "        Mf,\n"
              "        End,\n"
              "    ),\n"
              ")");
    const std::vector<Instruction> clip{Instruction{Jmp{1}}, Instruction{Tick{Duration::begin()}}};
    EXPECT_EQ(debug_line_of(clip), "[Jmp(1), Tick(Begin)]");
}

TEST(Instruction, ArbitraryBytesNeverCrash) {
    // A fixed seed makes the 20000 mutated inputs the same on every run.
    std::mt19937_64 gen(12345);
    const std::vector<std::string> seeds{"n 0 @60 mf 1/4", "s 0 @60,@62 f 1/8 3 8 0", "cc 0 7 100", "+ 1/4",
                                         "j -3", "nop"};
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 20000; ++round) {
        std::string s = seeds[static_cast<std::size_t>(round) % seeds.size()];
        // Each round makes one to four edits, each an insertion, deletion or overwrite of a random
        // byte.
        const int edits = 1 + round % 4;
        for (int e = 0; e < edits; ++e) {
            // pos runs from 0 to size inclusive, so an insertion can append; deletion and
            // overwrite skip pos == size.
            const std::size_t pos = s.empty() ? 0 : static_cast<std::size_t>(gen() % (s.size() + 1));
            switch (gen() % 3) {
                case 0: s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<char>(byte(gen))); break;
                case 1:
                    if (pos < s.size()) s.erase(pos, 1);
                    break;
                default:
                    if (pos < s.size()) s[pos] = static_cast<char>(byte(gen));
                    break;
            }
        }
        auto r = Instruction::parse(s);
        if (r) {
            // Whatever reads must write a text that reads back to the same instruction.
            auto again = Instruction::parse(r->to_text());
            ASSERT_TRUE(again) << r->to_text();
            EXPECT_EQ(*again, *r);
        } else {
            // A failed parse must still explain itself with a non-empty message.
            EXPECT_FALSE(r.error().empty());
        }
    }
}

namespace {

// The bytes the program holds on the heap: those of the sanitizer's allocator where one
// replaces malloc.
std::int64_t heap_in_use() {
#ifdef HEAP_OF_A_SANITIZER
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    // uordblks counts bytes in use in the arenas and hblkhd bytes in separately mapped blocks;
    // their sum covers both kinds of allocation.
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
#endif
}

}  // namespace

TEST(Instruction, ReleasingABigClipFreesTheNoteListsOfItsStepPatterns) {
    // With a hook, the big buffer gives its pages back: only after every instruction in it
    // has been destroyed, or the lists they own would be lost with the pages.
    constexpr std::size_t N = 100000;
    // A three-note sequence, so each copy owns a note list of its own on the heap.
    const Instruction pattern = *Instruction::parse("s 0 @60,@62,@64 mf 1/4 3 8 0");
    const std::int64_t before = heap_in_use();
    {
        std::vector<Instruction> clip(N, pattern);
        // The buffer must span at least two PAGES_PIECE units, or the page-returning path would
        // not run.
        ASSERT_GE(clip.capacity() * sizeof(Instruction), 2 * PAGES_PIECE) << "a buffer too small to give pages back";
        cantovia::CheckCount checks;
        release_instructions(clip, checks.hook());
        // The release leaves the vector with no capacity.
        EXPECT_EQ(clip.capacity(), 0u);
    }
    // lists is the byte size of all note lists, three notes for each of N copies; growth above a
    // tenth of it means those lists stayed allocated, while ordinary allocator noise stays below.
    const std::int64_t lists = static_cast<std::int64_t>(N * 3 * sizeof(Note));
    // Measured after the vector's scope has ended, so its own buffer is gone as well.
    EXPECT_LT(heap_in_use() - before, lists / 10) << "note lists left on the heap";
}
