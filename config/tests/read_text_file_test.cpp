/*
 * Runs read_text_file on real files, links, folders and a FIFO made in a temporary folder. Results
 * fall into three groups: the text unchanged, an error that says not found, and other errors that
 * must not look like not found. A caller can thus treat a missing file as normal and still report
 * an unreadable one.
 */
#include "config/read_text_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/support/temp_dir.h"

namespace kelvo::config {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(ReadTextFileTest, ReadsARegularUtf8File) {
  TempDir dir;
  auto p = dir.write("kelvo.toml", "name = \"caf\xC3\xA9\"\n");
  auto r = read_text_file(p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "name = \"caf\xC3\xA9\"\n");
}

TEST(ReadTextFileTest, MissingFileOrFolderIsNotFound) {
  TempDir dir;
  for (const fs::path& p : {dir.path() / "kelvo.toml", dir.path() / "nope" / "kelvo.toml"}) {
    auto r = read_text_file(p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_not_found()) << p;
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
  }
  // A dangling link counts as missing too.
  fs::create_symlink(dir.path() / "gone", dir.path() / "link");
  auto r = read_text_file(dir.path() / "link");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
}

TEST(ReadTextFileTest, RefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  auto fifo = dir.path() / "fifo";
  // Asserted because a FIFO that was not created would give a not-found error below and hide the
  // real cause.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  fs::create_directory(dir.path() / "folder");
  auto file = dir.write("file", "x");
  // One byte over the limit, the smallest size that must be refused.
  dir.write("big", std::string(kMaxConfigFileBytes + 1, 'a'));
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is `(` and not a continuation byte, so the text
  // is invalid.
  dir.write("bad", "a = \"\xC3\x28\"\n");

  struct Case {
    fs::path path;
    const char* message;
  };
  const Case cases[] = {
      {fifo, "not a regular file"},                       // must not wait for a writer
      {dir.path() / "zero", "not a regular file"},        // must not read forever
      {dir.path() / "folder", "Is a directory (os error 21)"},
      {file / "kelvo.toml", "Not a directory (os error 20)"},
      {dir.path() / "big", "file too large"},
      {dir.path() / "bad", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto r = read_text_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_FALSE(r.error().is_not_found()) << c.path;
    EXPECT_EQ(r.error().message(), c.message) << c.path;
  }
}

TEST(ReadTextFileTest, SizeCapIsInclusive) {
  TempDir dir;
  auto p = dir.write("exact", std::string(kMaxConfigFileBytes, 'a'));
  auto r = read_text_file(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), kMaxConfigFileBytes);
  // The second argument replaces the default limit: the file just accepted is refused at 10 bytes.
  auto small = read_text_file(p, 10);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "file too large");
}

}  // namespace
}  // namespace kelvo::config
