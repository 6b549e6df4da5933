/*
 * Checks that sam_header equality compares values while its stable hash tells -0.0 from 0.0, that
 * extra entries compare by type as well as value, and how time_axis reads its end.
 */
#include <gtest/gtest.h>

#include "core/sam_header.hpp"

using namespace korvane;

TEST(SamHeader, DefaultStableHash) { EXPECT_EQ(sam_header{}.stable_hash(), 8931516861595751779ULL); }

TEST(SamHeader, SignedZeroEqualButHashesDiffer) {
  sam_header a, b;
  b.samplerate = -0.0;
  EXPECT_TRUE(a == b);
  EXPECT_NE(a.stable_hash(), b.stable_hash());
}

TEST(SamHeader, ExtraAlternativeTakesPartInEquality) {
  sam_header a, b;
  a.extra["k"] = std::int64_t{1};
  b.extra["k"] = 1.0;
  EXPECT_FALSE(a == b);
}

// End -1 stands for scanlen 4, so (5, -1) spans 5 to 4 and is empty.
TEST(SamHeader, TimeAxisEndBeforeStartMeansScanlen) {
  sam_header h;
  h.samplerate = 100.0;
  h.scanlen = 4;
  EXPECT_EQ(h.time_axis(0, -1).size(), 4u);
  EXPECT_TRUE(h.time_axis(5, 5).empty());
  EXPECT_TRUE(h.time_axis(5, -1).empty());
}
