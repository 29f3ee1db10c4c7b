// The library's walks that are long by their size call their check as they go: at least once
// every `WorkCheck::EVERY` items (scheduled messages, notes of a step pattern's list, bytes).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "evolve.hpp"
#include "support/check_count.hpp"

namespace orvel {
namespace {

using cantovia::CheckCount;
using cantovia::least_checks;

constexpr std::size_t NOTES = 100000;
constexpr std::size_t TEXT = 1 << 20;

std::string note_list_line(std::size_t notes) {
    std::string line = "s 0 ";
    for (std::size_t i = 0; i < notes; ++i) line += i == 0 ? "@60" : ",@60";
    return line + " mf 1t 0 0 0";
}

std::string temp_file(const char* name) {
    return (std::filesystem::temp_directory_path() / ("long_walk_test." + std::to_string(::getpid()) + name))
        .string();
}

struct Walk {
    const char* name;
    // Runs the walk with `check`; returns the items it must count.
    std::function<std::uint64_t(WorkCheck)> run;
};

TEST(LongWalk, LongWalksCallTheirCheckByTheirSize) {
    const std::vector<Walk> walks = {
        {"a stop drops a schedule of 200,000 messages",
         [](WorkCheck check) -> std::uint64_t {
             Sequencer seq(false, 10);
             const auto pattern = Instruction::parse("s 0 @60 mf 1t 100000 100000 0");
             EXPECT_TRUE(seq.queue_action(std::get<Call>(pattern->v).action, 48, false));
             const std::uint64_t messages = 2 * 100000;
             seq.tick = 100000;  // the last note-off still due
             const auto offs = seq.stop(check);
             EXPECT_EQ(offs.size(), 1u);
             EXPECT_TRUE(seq.events.empty());
             return messages;
         }},
        // A tick that holds every message: dropped a message at a time.
        {"dropping one tick of 100,000 messages",
         [](WorkCheck check) -> std::uint64_t {
             Sequencer seq(false, 10);
             seq.events[7].assign(100000, Bytes{0xB0, 7, 1});
             seq.drop_events(check);
             EXPECT_TRUE(seq.events.empty());
             return 100000;
         }},
        {"parsing a note list of 100,000 notes",
         [](WorkCheck check) -> std::uint64_t {
             const auto parsed = Instruction::parse(note_list_line(NOTES), check);
             EXPECT_TRUE(parsed.has_value());
             if (parsed) {
                 EXPECT_EQ(std::get<QueueSequence>(std::get<Call>(parsed->v).action.v).notes.size(), NOTES);
             }
             return NOTES;
         }},
        {"writing a note list of 100,000 notes",
         [](WorkCheck check) -> std::uint64_t {
             const std::string line = note_list_line(NOTES);
             EXPECT_EQ(Instruction::parse(line)->to_text(check), line);
             return NOTES;
         }},
        // Read through the buffer, checked as UTF-8, then copied into the comment.
        {"loading a clip of a comment of 1 MiB",
         [](WorkCheck check) -> std::uint64_t {
             const std::string path = temp_file("comment.gn");
             std::ofstream(path) << "# comment: " << std::string(TEXT, 'x') << "\n+ 1t\n";
             ClipGenome g;
             EXPECT_TRUE(g.load(path, check));
             std::filesystem::remove(path);
             EXPECT_EQ(g.comment.size(), TEXT);
             return 3 * TEXT / WorkCheck::TEXT_BYTES;
         }},
        // Copied into the header, then written.
        {"saving a clip of a comment of 1 MiB",
         [](WorkCheck check) -> std::uint64_t {
             const std::string path = temp_file("saved.gn");
             ClipGenome g;
             g.comment.assign(TEXT, 'y');
             EXPECT_TRUE(g.save(path, check));
             ClipGenome read;
             EXPECT_TRUE(read.load(path));
             std::filesystem::remove(path);
             EXPECT_EQ(read.comment, g.comment);
             return 2 * TEXT / WorkCheck::TEXT_BYTES;
         }},
        // The instructions a chunk at a time, then the buffer's pages a piece at a time (a
        // piece is worth a whole walk's check).
        {"releasing a clip of 100,000 instructions",
         [](WorkCheck check) -> std::uint64_t {
             std::vector<Instruction> clip(NOTES, *Instruction::parse("s 0 @60,@62 mf 1/4 3 8 0"));
             const std::size_t bytes = clip.capacity() * sizeof(Instruction);
             release_instructions(clip, check);
             EXPECT_EQ(clip.capacity(), 0u);
             return NOTES + bytes / PAGES_PIECE * WorkCheck::EVERY;
         }},
        {"copying a text of 1 MiB",
         [](WorkCheck check) -> std::uint64_t {
             const std::string text(TEXT, 'z');
             EXPECT_EQ(copy_text(text, check), text);
             return TEXT / WorkCheck::TEXT_BYTES;
         }},
    };
    for (const Walk& w : walks) {
        SCOPED_TRACE(w.name);
        CheckCount count;
        const std::uint64_t items = w.run(count.hook());
        EXPECT_GE(count.calls, least_checks(items));
    }
}

// Without a hook the same walks run and give the same results.
TEST(LongWalk, WithoutAHookNothingChanges) {
    const std::string line = note_list_line(3000);
    const auto parsed = Instruction::parse(line);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->to_text(), line);
    Sequencer seq(false, 10);
    seq.events[3].assign(3000, Bytes{0x90, 60, 100});
    EXPECT_TRUE(seq.stop().empty());
    EXPECT_TRUE(seq.events.empty());
    EXPECT_EQ(seq.tick, 0u);
}

}  // namespace
}  // namespace orvel
