// Zero crossings of the kphi capture and the list that collects them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "measurement/pn_measure_sequence.h"

namespace {

TEST(CrossingList, GrowsByDoublingAndFreesToZero) {
  PnCrossingList list;
  ASSERT_EQ(arrayInit(&list, 4), 0);
  EXPECT_EQ(list.capacity, 4u);
  // An insert into a full list doubles the capacity first: the fifth value (i = 4) finds 4 of 4
  // slots taken and gets 8, the ninth finds 8 of 8 and gets 16.
  const uint32_t capacityAfter[] = {4, 4, 4, 4, 8, 8, 8, 8, 16};
  for (uint32_t i = 0; i < 9; ++i) {
    ASSERT_EQ(arrayInsert(&list, 100 + i), 0);
    EXPECT_EQ(list.capacity, capacityAfter[i]) << i;
  }
  ASSERT_EQ(list.count, 9u);
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(list.items[i], 100 + i);
  EXPECT_EQ(arrayContains(&list, 108), 1);
  EXPECT_EQ(arrayContains(&list, 109), 0);
  arrayFree(&list);
  EXPECT_EQ(list.items, nullptr);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.capacity, 0u);
}

// An ADC code d counts away from the middle, 32768.
uint16_t at(int32_t d) { return static_cast<uint16_t>(32768 + d); }

// The hysteresis band is inclusive: a swing of 1228 codes is ignored, one of -1229 counts. Sample
// 0 does not set the sign, so the first sample from index 1 on that leaves the band counts as a
// crossing even if sample 0 had the same sign, as in the second row.
TEST(ZeroCrossings, CountsSignChangesBeyondTheHysteresis) {
  struct Row {
    const char* name;
    std::vector<uint16_t> a, b;
    int32_t channels;
    int32_t count;
    std::vector<uint32_t> indexesA;
  };
  const Row rows[] = {
      {"square wave: every edge, sample 0 never", {at(2000), at(-2000), at(2000), at(-2000)}, {}, 1, 3, {1, 2, 3}},
      {"first sample is not a crossing", {at(-2000), at(-2000), at(2000)}, {}, 1, 2, {1, 2}},
      {"within 1228 codes of the middle: none", {at(1228), at(-1228), at(1228), at(-1228)}, {}, 1, 0, {}},
      {"the middle keeps the last sign", {at(-2000), at(2000), at(0), at(2000), at(-2000)}, {}, 1, 2, {1, 4}},
      {"small swings between keep the last sign", {at(0), at(2000), at(-500), at(2000), at(-1229)}, {}, 1, 2, {1, 4}},
      {"two channels: the smaller count", {at(0), at(2000), at(-2000), at(2000)}, {at(0), at(2000), at(2000), at(2000)}, 2, 1,
       {1, 2, 3}},
      {"two channels without B", {at(0), at(2000)}, {}, 2, -1, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PnCrossingList a, b;
    // Room for one entry, so the rows with two or three crossings make getZeroCrossings grow the
    // list.
    ASSERT_EQ(arrayInit(&a, 1), 0);
    ASSERT_EQ(arrayInit(&b, 1), 0);
    const int32_t n = getZeroCrossings(r.a.data(), r.b.empty() ? nullptr : r.b.data(),
                                       static_cast<int32_t>(r.a.size()), r.channels, &a, &b);
    EXPECT_EQ(n, r.count);
    // For the row that answers -1 this also requires that list A stayed empty.
    EXPECT_EQ(std::vector<uint32_t>(a.items, a.items + a.count), r.indexesA);
    arrayFree(&a);
    arrayFree(&b);
  }
  EXPECT_EQ(getZeroCrossings(nullptr, nullptr, 4, 1, nullptr, nullptr), -1);
  const uint16_t x[] = {at(0), at(2000), at(-2000)};
  EXPECT_EQ(getZeroCrossings(x, nullptr, 3, 1, nullptr, nullptr), 2) << "lists are optional";
}

}  // namespace
