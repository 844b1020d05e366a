// The helper ends by itself once the process that started it is gone.
#include "app/parent_watch.hpp"

#include <gtest/gtest.h>

#include "support/virtual_dispatch.hpp"

namespace talvorin::testing {
namespace {

TEST(ParentWatchTest, NoticesANewParentWithinOneInterval) {
  VirtualDispatch dispatch;
  int parent = 4242;
  int orphaned = 0;
  watchParent(
      dispatch.makeSerialQueue("parent"), [&] { return parent; }, [&] { ++orphaned; });

  dispatch.advance(60.0);
  EXPECT_EQ(orphaned, 0);

  parent = 1;  // the parent died; init adopted the helper
  dispatch.advance(kParentWatchInterval);
  EXPECT_EQ(orphaned, 1);
  dispatch.advance(60.0);
  EXPECT_EQ(orphaned, 1);
  EXPECT_EQ(dispatch.pendingCount(), 0u);  // the watch ended with its news
}

TEST(ParentWatchTest, ASubreaperCountsAsANewParentToo) {
  VirtualDispatch dispatch;
  int parent = 4242;
  int orphaned = 0;
  watchParent(
      dispatch.makeSerialQueue("parent"), [&] { return parent; }, [&] { ++orphaned; });
  parent = 77;
  dispatch.advance(kParentWatchInterval);
  EXPECT_EQ(orphaned, 1);
}

TEST(ParentWatchTest, StartedByInitThereIsNothingToWatch) {
  VirtualDispatch dispatch;
  int orphaned = 0;
  watchParent(
      dispatch.makeSerialQueue("parent"), [] { return 1; }, [&] { ++orphaned; });
  EXPECT_EQ(dispatch.pendingCount(), 0u);
  dispatch.advance(10.0);
  EXPECT_EQ(orphaned, 0);
}

}  // namespace
}  // namespace talvorin::testing
