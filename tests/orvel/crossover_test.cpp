// One-point crossover: cut shapes, clamped cuts, empty parents, the children's fields.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "evolve.hpp"
#include "support/test_config.hpp"

using namespace orvel;

namespace {

// Controller changes that name their parent (control number) and position (value).
std::vector<Instruction> parent_clip(std::uint8_t parent, std::size_t len) {
    std::vector<Instruction> clip;
    for (std::size_t k = 0; k < len; ++k)
        clip.push_back(Instruction{Call{Action{QueueControl{0, parent, static_cast<std::uint8_t>(k)}}}});
    return clip;
}

ClipGenome first_parent(bool fixed_len, std::size_t len) {
    Config c = default_test_config();
    c.clip_fixed_len = fixed_len;
    ClipGenome g;
    g.cfg = shared_test_config(c);
    g.init = true;
    g.fitness = 4.0f;
    g.comment = "parent";
    g.clip = parent_clip(1, len);
    return g;
}

std::vector<Instruction> slice(const std::vector<Instruction>& v, std::size_t from, std::size_t to) {
    return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to)};
}
std::vector<Instruction> join(std::vector<Instruction> a, const std::vector<Instruction>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Finds the cuts (i, j) that explain both children, or (-1, -1).
std::pair<int, int> cuts_of(const std::vector<ClipGenome>& kids, const std::vector<Instruction>& m1,
                            const std::vector<Instruction>& m2) {
    for (std::size_t i = 0; i < std::max<std::size_t>(m1.size(), 1); ++i) {
        for (std::size_t j = 0; j < std::max<std::size_t>(m2.size(), 1); ++j) {
            const std::size_t jj = std::min(j, m2.size());
            std::vector<std::vector<Instruction>> want;
            for (auto&& l : {join(slice(m1, 0, std::min(i, m1.size())), slice(m2, jj, m2.size())),
                             join(slice(m2, 0, jj), slice(m1, std::min(i, m1.size()), m1.size()))})
                if (!l.empty()) want.push_back(l);
            if (want.size() != kids.size()) continue;
            bool same = true;
            for (std::size_t k = 0; k < want.size(); ++k) same &= want[k] == kids[k].clip;
            if (same) return {int(i), int(j)};
        }
    }
    return {-1, -1};
}

class Crossover : public ::testing::Test {
protected:
    void SetUp() override { rng().seed(7); }
};

}  // namespace

TEST_F(Crossover, FreeCutsJoinHeadsAndTails) {
    const ClipGenome a = first_parent(false, 3);
    const std::vector<Instruction> b = parent_clip(2, 5);
    const ClipGenome a_before = a;
    std::set<std::pair<int, int>> seen;
    for (int trial = 0; trial < 1500; ++trial) {
        const auto kids = ClipGenome::crossover(a, b, 0.0f);
        ASSERT_EQ(kids.size(), 2u);  // the first child always keeps the second parent's last instruction
        const auto [i, j] = cuts_of(kids, a.clip, b);
        ASSERT_GE(i, 0) << "children match no pair of cuts";
        EXPECT_EQ(kids[0].clip.size(), std::size_t(i + (5 - j)));
        EXPECT_EQ(kids[1].clip.size(), std::size_t(j + (3 - i)));
        seen.insert({i, j});
    }
    EXPECT_EQ(seen.size(), 15u);  // every i in 0..=2 with every j in 0..=4
    EXPECT_EQ(a.clip, a_before.clip);
    EXPECT_EQ(b, parent_clip(2, 5));
}

TEST_F(Crossover, FixedLengthKeepsEqualLengths) {
    const ClipGenome a = first_parent(true, 6);
    const std::vector<Instruction> b = parent_clip(2, 6);
    std::set<int> cuts;
    for (int trial = 0; trial < 600; ++trial) {
        const auto kids = ClipGenome::crossover(a, b, 0.0f);
        const auto [i, j] = cuts_of(kids, a.clip, b);
        ASSERT_EQ(i, j);
        for (const auto& k : kids) ASSERT_EQ(k.clip.size(), 6u);
        cuts.insert(i);
    }
    EXPECT_EQ(cuts, (std::set<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(Crossover, ShortOrEmptyParentsAreCutInsideTheirClip) {
    // Fixed length with a shorter second parent: the shared cut is clamped to its last position.
    const ClipGenome a = first_parent(true, 6);
    const std::vector<Instruction> b = parent_clip(2, 3);
    for (int trial = 0; trial < 300; ++trial) {
        const auto kids = ClipGenome::crossover(a, b, 0.0f);
        const auto [i, j] = cuts_of(kids, a.clip, b);
        ASSERT_GE(i, 0);
        ASSERT_EQ(j, std::min(i, 2));
    }
    // An empty second parent: the first parent is split in two (the head may be empty).
    const ClipGenome free_a = first_parent(false, 4);
    for (int trial = 0; trial < 100; ++trial) {
        const auto kids = ClipGenome::crossover(free_a, {}, 0.0f);
        ASSERT_FALSE(kids.empty());
        ASSERT_EQ(kids.back().clip, slice(free_a.clip, 4 - kids.back().clip.size(), 4));
    }
    // An empty first parent: the second parent's tail, and its head when not empty.
    ClipGenome empty_a = first_parent(false, 0);
    for (int trial = 0; trial < 100; ++trial) {
        const auto kids = ClipGenome::crossover(empty_a, b, 0.0f);
        ASSERT_FALSE(kids.empty());
        ASSERT_EQ(kids.front().clip, slice(b, 3 - kids.front().clip.size(), 3));
    }
    EXPECT_TRUE(ClipGenome::crossover(empty_a, {}, 0.5f).empty());

    ClipGenome no_cfg = free_a;
    no_cfg.cfg = nullptr;
    EXPECT_THROW(ClipGenome::crossover(no_cfg, b, 0.0f), FatalError);
}

TEST_F(Crossover, ChildrenAreFreshFilledAndMutated) {
    const ClipGenome a = first_parent(false, 8);
    const std::vector<Instruction> b = parent_clip(2, 8);
    for (const ClipGenome& kid : ClipGenome::crossover(a, b, 1.0f)) {
        EXPECT_FALSE(kid.fitness.has_value());
        EXPECT_EQ(kid.comment, "");
        EXPECT_TRUE(kid.init);
        EXPECT_EQ(kid.cfg, a.cfg);
        // Rate 1.0 replaces every instruction, and no controller entry exists to draw.
        for (const Instruction& ins : kid.clip) {
            const auto* c = std::get_if<Call>(&ins.v);
            EXPECT_FALSE(c && std::holds_alternative<QueueControl>(c->action.v));
        }
    }
}
