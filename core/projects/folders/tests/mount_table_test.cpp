#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <optional>
#include <string>

#include "core/projects/folders/mount_table.h"

namespace kelvo::projects {
namespace {

// A table as the kernel writes it: the root file system, a second mount of
// a folder deep inside it at a path with a space (written "\040"), two
// mounts stacked on one point (the later covers the earlier), a mount
// covered by a later one on the folder above it, and a file system of its
// own.
constexpr std::string_view kTable =
    "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "66 27 254:0 /home/me/.config/gh /srv/with\\040space rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "67 27 254:0 /first /srv/stacked rw,relatime - ext4 /dev/vda rw\n"
    "68 27 254:0 /second /srv/stacked rw,relatime - ext4 /dev/vda rw\n"
    "69 27 8:1 / /mnt/under rw,relatime - ext4 /dev/sda1 rw\n"
    "70 27 8:2 / /mnt rw,relatime - ext4 /dev/sda2 rw\n";

TEST(MountTable, PlacesAFolderWhereItLiesInItsFileSystem) {
  const MountTable table = MountTable::parse(kTable);
  const dev_t root = makedev(254, 0);
  struct Case {
    const char* path;
    dev_t device;
    std::optional<FsPlace> place;
  };
  const Case cases[] = {
      {"/", root, FsPlace{root, "/"}},
      {"/home/me/.config", root, FsPlace{root, "/home/me/.config"}},
      {"/srv/with space", root, FsPlace{root, "/home/me/.config/gh"}},
      {"/srv/with space/hosts.d", root, FsPlace{root, "/home/me/.config/gh/hosts.d"}},
      // Whole names only: another folder whose name begins the same.
      {"/srv/with spaces", root, FsPlace{root, "/srv/with spaces"}},
      {"/srv/stacked/x", root, FsPlace{root, "/second/x"}},
      {"/proc/self", makedev(0, 20), FsPlace{makedev(0, 20), "/self"}},
      // On another device than the mount that seems to hold it: covered.
      {"/mnt/under/x", makedev(8, 2), std::nullopt},
      {"/mnt/x", makedev(8, 2), FsPlace{makedev(8, 2), "/x"}},
      {"/home/me", makedev(8, 2), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto place = table.place(c.path, c.device);
    ASSERT_EQ(place.has_value(), c.place.has_value());
    if (place) {
      EXPECT_EQ(place->device, c.place->device);
      EXPECT_EQ(place->path, c.place->path);
    }
  }
}

TEST(MountTable, ATableThatCannotBeReadPlacesNothing) {
  for (const std::string_view text : {std::string_view(), std::string_view("not a mount table\n")}) {
    const MountTable table = MountTable::parse(text);
    EXPECT_FALSE(table.place("/", makedev(254, 0))) << text;
  }
}

TEST(MountTable, ThisProcessHasOne) {
  const MountTable table = MountTable::of_this_process();
  ASSERT_FALSE(table.empty());
  struct stat st {};
  ASSERT_EQ(::stat("/", &st), 0);
  const auto place = table.place("/", st.st_dev);
  ASSERT_TRUE(place);
  EXPECT_EQ(place->device, st.st_dev);
}

}  // namespace
}  // namespace kelvo::projects
