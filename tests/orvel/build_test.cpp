/*
 * Checks that the library headers compile by building one raw note.
 */
#include <gtest/gtest.h>

#include "units.hpp"

TEST(Build, LibraryHeadersCompile) {
    orvel::Note n = orvel::Note::make_raw(60);
    EXPECT_EQ(n.kind, orvel::Note::Kind::Raw);
}
