/*
 * Gives each thread its own 64-bit Mersenne Twister, seeded from four random_device draws on first
 * use.
 */
#include <random>

#include "evolve.hpp"

namespace orvel {

std::mt19937_64& rng() {
    thread_local std::mt19937_64 gen{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    return gen;
}

}  // namespace orvel
