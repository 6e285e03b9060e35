// A run of four sending slots killed mid-run, then started again (see support/kill.h); a test
// program of its own, so that the two settings run side by side.
#include <gtest/gtest.h>

#include "support/kill.h"
#include "support/testdb.h"  // the test database, a database of its own on it

namespace {

// After kill -9 as the k-th send reached the platform, for k from 2 to 8, five tries each: every
// recipient once, only the sends in flight at the kill again, at most one a sending slot.
TEST(Kill, FourSlotsRepeatAtMostFourSends) { support::ExpectAtMostOneRepeatASlot(4); }

}  // namespace
