#include "core/board/photos.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/support/temp_dir.h"

namespace kelvo::board {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::read_file;
using kelvo::testing::TempDir;
using kelvo::testing::write_file;

struct PhotoTest : ::testing::Test {
  TempDir tmp;
  fs::path root = tmp.path() / "repo";
  fs::path folder = tmp.path() / "uploads" / "team-p1";
  void SetUp() override { fs::create_directories(root / ".kelvo" / "team"); }
};

// The sync runs on every board read: an unchanged photo is not copied
// again, a changed one is.
TEST_F(PhotoTest, CopiesAgainOnlyWhenTheSourceChanged) {
  write_file(root / ".kelvo/team/a.PNG", "one");
  auto copy = copy_photo(root, ".kelvo/team/a.PNG", folder, "zoe");
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, (folder / "zoe.png").string());
  EXPECT_EQ(read_file(*copy), "one");
  EXPECT_EQ(fs::status(*copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Current: left alone, the same file.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(copy->c_str(), &before), 0);
  EXPECT_EQ(copy_photo(root, ".kelvo/team/a.PNG", folder, "zoe"), copy);
  ASSERT_EQ(::stat(copy->c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // The source rewritten in place keeping its size and time: its bytes
  // tell, and the copy is made again.
  const auto at = fs::last_write_time(root / ".kelvo/team/a.PNG");
  write_file(root / ".kelvo/team/a.PNG", "two");
  fs::last_write_time(root / ".kelvo/team/a.PNG", at);
  EXPECT_EQ(copy_photo(root, ".kelvo/team/a.PNG", folder, "zoe"), copy);
  EXPECT_EQ(read_file(*copy), "two");
  write_file(root / ".kelvo/team/a.PNG", "one");
  fs::last_write_time(root / ".kelvo/team/a.PNG", at);

  // A new time on the source: copied again.
  fs::last_write_time(root / ".kelvo/team/a.PNG", fs::last_write_time(*copy) + std::chrono::seconds(5));
  EXPECT_EQ(copy_photo(root, ".kelvo/team/a.PNG", folder, "zoe"), copy);
  EXPECT_EQ(read_file(*copy), "one");
}

TEST_F(PhotoTest, RefusesWhatIsNoPhotoOfTheRepository) {
  write_file(root / "x.bmp", "b");
  write_file(root / ".png", "p");
  write_file(tmp.path() / "secret.png", "s");
  fs::create_symlink(tmp.path() / "secret.png", root / ".kelvo/team/out.png");
  fs::create_symlink("../../x.bmp", root / ".kelvo/team/in.png");  // inside, but not a photo kind at its end
  ASSERT_EQ(::mkfifo((root / "fifo.png").c_str(), 0600), 0);
  write_file(root / "big.png", std::string(kMaxPhotoBytes + 1, 'x'));
  write_file(root / "max.png", std::string(kMaxPhotoBytes, 'x'));
  fs::create_directories(root / "dir.png");
  struct Case {
    std::string photo;
    bool copied;
  };
  const Case cases[] = {
      {"x.bmp", false},         {".png", false},         {"../secret.png", false}, {"/etc/hosts.png", false},
      {".kelvo/team/out.png", false}, {"fifo.png", false}, {"big.png", false},       {"dir.png", false},
      {"missing.png", false},   {"max.png", true},       {".kelvo/team/in.png", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(copy_photo(root, c.photo, folder, "m").has_value(), c.copied) << c.photo;
  }
  EXPECT_FALSE(fs::exists(folder / "out.png"));
}

// The copies lie in the uploads folder, which agents write into: a link
// put there as the copies' folder, a copy's name or its temporary name
// never sends a copy elsewhere. No copy, or one made inside the folder.
TEST_F(PhotoTest, CopiesNeverGoThroughALink) {
  write_file(root / ".kelvo/team/a.png", "photo");
  struct Case {
    std::string planted;  // below the uploads folder
    bool to_folder;
    bool copied;
  };
  const Case cases[] = {
      {"team-p1", true, false},
      {"team-p1/zoe.png", false, true},
      {"team-p1/.zoe.png.part", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted);
    fs::remove_all(tmp.path() / "uploads");
    const fs::path elsewhere = tmp.path() / ("elsewhere" + std::to_string(++n));
    write_file(elsewhere / "f.png", "theirs");
    const fs::path link = tmp.path() / "uploads" / c.planted;
    fs::create_directories(link.parent_path());
    if (c.to_folder) {
      fs::create_directory_symlink(elsewhere, link);
    } else {
      fs::create_symlink(elsewhere / "f.png", link);
    }
    auto copy = copy_photo(root, ".kelvo/team/a.png", folder, "zoe");
    EXPECT_EQ(copy.has_value(), c.copied);
    if (copy) {
      EXPECT_EQ(*copy, (folder / "zoe.png").string());
      EXPECT_FALSE(fs::is_symlink(*copy));
      EXPECT_EQ(read_file(*copy), "photo");
    }
    std::vector<fs::path> there;
    for (const auto& e : fs::recursive_directory_iterator(elsewhere)) there.push_back(e.path());
    EXPECT_EQ(there, std::vector<fs::path>{elsewhere / "f.png"});
    EXPECT_EQ(read_file(elsewhere / "f.png"), "theirs");
  }
}

TEST_F(PhotoTest, UsableMeansARegularFileInsideTheRoot) {
  write_file(root / "a.jpg", "a");
  write_file(tmp.path() / "secret.png", "s");
  fs::create_symlink(tmp.path() / "secret.png", root / "out.png");
  fs::create_symlink("a.jpg", root / "link.jpg");
  ASSERT_EQ(::mkfifo((root / "fifo.png").c_str(), 0600), 0);
  EXPECT_TRUE(photo_is_usable(root, "a.jpg"));
  EXPECT_TRUE(photo_is_usable(root, "link.jpg"));
  EXPECT_FALSE(photo_is_usable(root, "out.png"));
  EXPECT_FALSE(photo_is_usable(root, "fifo.png"));
  EXPECT_FALSE(photo_is_usable(root, "../secret.png"));
  EXPECT_FALSE(photo_is_usable(root, ""));
  EXPECT_FALSE(photo_is_usable(root, "none.png"));
}

}  // namespace
}  // namespace kelvo::board
