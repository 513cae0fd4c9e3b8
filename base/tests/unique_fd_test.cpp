#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace kelvo {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A fresh descriptor of its own (not one another test may be holding).
int open_one() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFdTest, ClosesOnDestruction) {
  int fd = open_one();
  {
    UniqueFd owner(fd);
    EXPECT_TRUE(owner);
    EXPECT_EQ(owner.get(), fd);
  }
  EXPECT_FALSE(is_open(fd));
  EXPECT_FALSE(UniqueFd());
  EXPECT_FALSE(UniqueFd(-1).valid());
}

TEST(UniqueFdTest, MoveHandsOverWithoutClosing) {
  int a = open_one();
  int b = open_one();
  UniqueFd first(a);
  UniqueFd second(std::move(first));
  EXPECT_EQ(first.get(), -1);
  EXPECT_EQ(second.get(), a);
  EXPECT_TRUE(is_open(a));

  UniqueFd third(b);
  third = std::move(second);  // b goes, a stays with `third`
  EXPECT_FALSE(is_open(b));
  EXPECT_TRUE(is_open(a));
  EXPECT_EQ(third.get(), a);
  EXPECT_EQ(second.get(), -1);
}

TEST(UniqueFdTest, ReleaseKeepsOpenResetClosesTheOldOne) {
  int a = open_one();
  int b = open_one();
  UniqueFd owner(a);
  owner.reset(b);
  EXPECT_FALSE(is_open(a));
  EXPECT_EQ(owner.get(), b);
  owner.reset(b);  // the same descriptor again: kept, not closed
  EXPECT_TRUE(is_open(b));

  EXPECT_EQ(owner.release(), b);
  EXPECT_FALSE(owner);
  owner.reset();
  EXPECT_TRUE(is_open(b));
  ::close(b);
}

}  // namespace
}  // namespace kelvo
