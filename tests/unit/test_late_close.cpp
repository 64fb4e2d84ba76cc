// Unit tests of the closing threads (late_close.h): every descriptor handed
// over is closed once wait_closed() returns, however few may be held at once.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "late_close.h"

namespace vesk_crc {
namespace {

// The write ends of pipes whose read ends were handed over: a write to one
// fails with EPIPE once its read end is closed.
bool read_end_closed(int write_end) {
  const char byte = 'x';
  return ::write(write_end, &byte, 1) == -1 && errno == EPIPE;
}

class LateCloseTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { saved_ = ::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { ::signal(SIGPIPE, saved_); }

 private:
  sighandler_t saved_ = SIG_DFL;
};

TEST_P(LateCloseTest, EveryDescriptorHandedOverIsClosedAfterTheWait) {
  const std::size_t most_held = GetParam();
  std::vector<int> write_ends;
  std::vector<int> together;
  for (int i = 0; i < 40; ++i) {
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe(ends.data()), 0);
    write_ends.push_back(ends[1]);
    // Half of them one at a time, the other half in one call.
    if (i % 2 == 0) {
      close_later({ends[0]}, most_held);
    } else {
      together.push_back(ends[0]);
    }
  }
  close_later(together, most_held);
  wait_closed();
  for (const int write_end : write_ends) {
    EXPECT_TRUE(read_end_closed(write_end));
    ::close(write_end);
  }
}

// One held at a time makes every hand-over wait for the close before it;
// more let the threads close several at once.
INSTANTIATE_TEST_SUITE_P(MostHeld, LateCloseTest, ::testing::Values(1, 3, 64));

TEST(LateClose, WaitingWithNothingHandedOverReturns) {
  wait_closed();
  SUCCEED();
}

}  // namespace
}  // namespace vesk_crc
