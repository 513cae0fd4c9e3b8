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

// A watch over one photo and its copy, as the roster sync keeps it; `arm`
// is what a read does before it takes the stamps, and vouches as a stamp
// check that held would.
struct PhotoWatchTest : PhotoTest {
  FolderWatch watch;
  std::shared_ptr<const int> owner = std::make_shared<const int>(0);
  const std::string photo = ".kelvo/team/a.png";
  // One folder above the root, to move.
  PhotoWatchTest() { root = tmp.path() / "above" / "repo"; }
  void SetUp() override {
    PhotoTest::SetUp();
    write_file(root / photo, "one");
    write_file(folder / "zoe.png", "one");
  }
  // Whether the watch could stand for the paths.
  bool arm() {
    const auto set = photo_watch_set(root.string(), {photo, std::nullopt, "b.bmp"}, folder.string(), {"zoe", "x", "y"});
    const auto ticket = watch.prepare("p", owner, set.paths, set.anchors);
    watch.vouch("p", ticket, owner);
    return ticket != 0;
  }
  bool clean() { return watch.clean("p", owner.get()); }
};

// Every change the stamps would tell shows as an event by the next read,
// and once the read set the watch up again, the next change at the same
// path shows too: the watch moved to what the path names now.
TEST_F(PhotoWatchTest, EveryChangeOfAPhotoOrItsCopyShows) {
  const fs::path team = root / ".kelvo/team";
  const auto rewrite_in_place = [&] {
    const auto at = fs::last_write_time(root / photo);
    write_file(root / photo, "two");
    fs::last_write_time(root / photo, at);
  };
  struct Case {
    std::string what;
    std::function<void()> change;
    bool watchable_after;  // the path still names a photo with no link on the way
  };
  const Case cases[] = {
      {"rewritten in place keeping size and time", rewrite_in_place, true},
      {"replaced by a rename",
       [&] {
         write_file(team / "new", "two");
         fs::rename(team / "new", root / photo);
       },
       true},
      {"removed", [&] { fs::remove(root / photo); }, false},
      {"made unreadable", [&] { fs::permissions(root / photo, fs::perms::none); }, true},
      {"changed through a hard link elsewhere",
       [&] {
         fs::create_hard_link(root / photo, tmp.path() / "other");
         // The event of the link itself comes and goes first.
         ASSERT_FALSE(clean());
         ASSERT_TRUE(arm());
         ASSERT_TRUE(clean());
         std::ofstream(tmp.path() / "other", std::ios::app) << "more";
       },
       true},
      {"a folder on the way replaced by a link",
       [&] {
         fs::rename(team, root / "elsewhere");
         fs::create_directory_symlink("../elsewhere", team);
       },
       false},
      {"a folder on the way replaced by a copy",
       [&] {
         fs::rename(root / ".kelvo", root / ".old");
         fs::create_directories(team);
         write_file(root / photo, "one");
       },
       true},
      {"the copy removed", [&] { fs::remove(folder / "zoe.png"); }, true},
      {"the copy rewritten", [&] { write_file(folder / "zoe.png", "two"); }, true},
      {"the copies' folder moved away and back",
       [&] {
         fs::rename(folder, tmp.path() / "moved");
         fs::rename(tmp.path() / "moved", folder);
       },
       true},
      {"the root moved away for a copy", [&] {
         fs::rename(root, tmp.path() / "old-repo");
         fs::create_directories(team);
         write_file(root / photo, "one");
       },
       true},
      {"a folder above the root moved away for a copy",
       [&] {
         fs::rename(tmp.path() / "above", tmp.path() / "old-above");
         fs::create_directories(team);
         write_file(root / photo, "one");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp.path());
    SetUp();
    ASSERT_TRUE(arm());
    ASSERT_TRUE(clean());
    c.change();
    EXPECT_FALSE(clean());
    EXPECT_FALSE(clean()) << "an event is kept until the stamps were checked again";
    if (!c.watchable_after) continue;
    ASSERT_TRUE(arm());
    EXPECT_TRUE(clean());
    if (fs::exists(root / photo)) fs::permissions(root / photo, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(arm());
    rewrite_in_place();
    EXPECT_FALSE(clean());
  }
}

// What no stamp looks at leaves the watch clean: the board reads on every
// change, and a repository's root changes often.
TEST_F(PhotoWatchTest, ChangesBesideThePhotosLeaveItClean) {
  ASSERT_TRUE(arm());
  write_file(root / "README.md", "hi");
  write_file(root / ".kelvo/other.toml", "x");
  write_file(root / ".kelvo/team/b.png", "another member's");
  write_file(root / "b.bmp", "refused by its name");
  write_file(folder / "x.png", "another copy");
  write_file(folder / ".zoe.png.part", "a copy being made");
  EXPECT_TRUE(clean());
}

// Whenever the watch cannot tell, the stamps decide: a full queue, a watch
// the kernel removed, a file system that may change without local events,
// and a vouch for another owner or a stale ticket.
TEST_F(PhotoWatchTest, FallsBackToTheStampsWhenItCannotTell) {
  ASSERT_TRUE(watch.active());
  // More events than the queue holds, each of another name so none merge.
  ASSERT_TRUE(arm());
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  int queued = 16384;
  limit >> queued;
  for (int i = 0; i <= queued; ++i) std::ofstream(root / ("f" + std::to_string(i)));
  EXPECT_FALSE(clean());
  ASSERT_TRUE(arm());
  EXPECT_TRUE(clean());

  // The kernel drops the watch of a removed folder; the copies' folder's
  // parent is not watched, so only that tells.
  fs::remove(folder / "zoe.png");
  ASSERT_TRUE(arm());
  fs::remove(folder);
  EXPECT_FALSE(clean());
  EXPECT_FALSE(arm()) << "no such folder any more";

  FolderWatch other;
  const WatchedPath proc[] = {{.path = "/proc", .directory = true, .follow_links = false, .names = {}}};
  EXPECT_EQ(other.prepare("k", owner, proc, {}), 0u);

  fs::create_directories(folder);
  ASSERT_TRUE(arm());
  auto stale = std::make_shared<const int>(1);
  EXPECT_FALSE(watch.clean("p", stale.get()));
  const auto set = photo_watch_set(root.string(), {photo}, folder.string(), {"zoe"});
  const auto ticket = watch.prepare("p", stale, set.paths, set.anchors);
  ASSERT_NE(ticket, 0u);
  watch.vouch("p", ticket + 1, stale);
  EXPECT_FALSE(watch.clean("p", stale.get()));
}

}  // namespace
}  // namespace kelvo::board
