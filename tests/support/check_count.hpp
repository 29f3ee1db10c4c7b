// A `WorkCheck` that counts its calls, for tests that a long walk looks at its check often
// enough: at least one call per `WorkCheck::EVERY` items, whatever the clock does.
#pragma once

#include <cstdint>

#include "sequencer.hpp"

namespace cantovia {

struct CheckCount {
    std::uint64_t calls = 0;

    orvel::WorkCheck hook() {
        return {[](void* self) { ++static_cast<CheckCount*>(self)->calls; }, this};
    }
};

// The fewest calls a walk of `items` items must make: one per `WorkCheck::EVERY`, less one
// for a count that started part-way.
constexpr std::uint64_t least_checks(std::uint64_t items) {
    const std::uint64_t whole = items / orvel::WorkCheck::EVERY;
    return whole == 0 ? 0 : whole - 1;
}

}  // namespace cantovia
