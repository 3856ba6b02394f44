// Test fixture that fails a test which leaves live objects or blocks behind.
#pragma once

#include <gtest/gtest.h>

#include "hal_memory.h"

// Compares the live counts at a test's end with those at its start, by kind and in total.
class LiveCountersTest : public ::testing::Test {
 protected:
  void SetUp() override { live_at_start_ = RC_GetLiveTotal(); }
  void TearDown() override {
    for (int kind = 0; kind < RC_OBJ_KIND_COUNT; ++kind)
      EXPECT_EQ(RC_GetObjectCount(kind), objects_at_start_[kind]) << "live objects of kind " << kind;
    EXPECT_EQ(RC_GetLiveTotal(), live_at_start_) << "live objects or blocks left behind";
  }

 private:
  int64_t live_at_start_ = 0;
  int64_t objects_at_start_[RC_OBJ_KIND_COUNT] = {};

 public:
  // Runs before a derived fixture's members are built, so counted objects held as such members
  // show up as left behind in TearDown.
  LiveCountersTest() {
    for (int kind = 0; kind < RC_OBJ_KIND_COUNT; ++kind) objects_at_start_[kind] = RC_GetObjectCount(kind);
  }
};
