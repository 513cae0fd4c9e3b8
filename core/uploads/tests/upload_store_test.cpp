/*
 * Checks how uploads are named, stored, found again and described in headers. The name tests call
 * plain functions, while the store tests write below a fresh temporary folder and read back
 * through the lookup or straight from disk. Several of them plant links or obstacles first, then
 * check both the result and that nothing outside the uploads folder changed.
 */
#include "core/uploads/upload_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/support/temp_dir.h"

namespace kelvo::uploads {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::read_file;

class UploadStoreTest : public ::testing::Test {
 protected:
  // Members are initialised in order of declaration, so `tmp_` must stay before `root_`, and
  // `root_` before `uploads_`. The uploads folder itself is not created here: tests rely on the
  // store making it, or put something else in its place.
  kelvo::testing::TempDir tmp_;
  const fs::path root_ = tmp_.path();
  const fs::path uploads_ = root_ / "uploads";
};

TEST(UploadNames, CleansClientNames) {
  // Only the last path component counts, with forward slashes as separators; a backslash becomes
  // an underscore instead. A name with nothing usable left becomes "file", and a leading dot gets
  // "file" put before it. The bytes c2 85 are one control character in UTF-8, so together with the
  // bell they give two underscores, while the two-byte letter in the last case is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"  notes.md  ", "notes.md"},
      {"docs/2024/report.PDF", "report.PDF"},
      {"   ", "file"},
      {".", "file"},
      {"..", "file"},
      {"/", "file"},
      {"a/..", "file"},
      {"a/.", "a"},
      {".env", "file.env"},
      {"a\tb.txt", "a_b.txt"},
      {"C:\\temp\\shot.png", "C:_temp_shot.png"},
      {"../../x.txt", "x.txt"},
      {"bell\x07\xc2\x85.txt", "bell__.txt"},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_upload_name(in), out) << in;
}

TEST(UploadNames, MediaTypeFromExtension) {
  // Case is ignored and only the last extension counts, so "archive.tar.gz" is judged by "gz". A
  // name that is just a dot and letters, such as ".png", has no extension.
  const std::pair<std::string, std::string> cases[] = {
      {"notes.md", "text/markdown"},        {"report.PDF", "application/pdf"},
      {"photo.JPEG", "image/jpeg"},         {"archive.tar.gz", "application/octet-stream"},
      {"Makefile", "application/octet-stream"}, {"file", "application/octet-stream"},
      {".png", "application/octet-stream"}, {"a.svg", "image/svg+xml"},
      {"data.csv", "text/csv"},             {"x.log", "text/plain"},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(upload_mime(name), mime) << name;
}

TEST(UploadNames, SizeLimits) {
  // Both limits are inclusive: 255 bytes and kMaxUploadBytes pass, and one more fails.
  EXPECT_TRUE(check_upload_name(std::string(255, 'n')));
  EXPECT_EQ(check_upload_name(std::string(256, 'n')).error().message(), "the file name can be at most 255 bytes");
  EXPECT_EQ(check_upload_size(0).error().message(), "the file is empty");
  EXPECT_TRUE(check_upload_size(1));
  EXPECT_TRUE(check_upload_size(kMaxUploadBytes));
  EXPECT_EQ(check_upload_size(kMaxUploadBytes + 1).error().message(), "files can be at most 25 MB");
}

TEST_F(UploadStoreTest, StoresAndFindsWithAndWithoutProject) {
  auto in_project = store_upload_file(uploads_, "PROJ/ID1", "a.txt", "abc");
  ASSERT_TRUE(in_project) << in_project.error().message();
  EXPECT_EQ(*in_project, uploads_ / "PROJ" / "ID1" / "a.txt");
  EXPECT_EQ(read_file(*in_project), "abc");
  auto top = store_upload_file(uploads_, "ID2", "b.txt", "xyz");
  ASSERT_TRUE(top);

  // The lookup gets only the upload's id, without "PROJ", so it must find the folder both directly
  // below the uploads folder and one level down.
  EXPECT_EQ(read_upload_file(uploads_, "ID1", "a.txt"), "abc");
  EXPECT_EQ(read_upload_file(uploads_, "ID2", "b.txt"), "xyz");
  // The name exists, but under ID2: an id gives access to its own folder only.
  EXPECT_FALSE(read_upload_file(uploads_, "ID1", "b.txt"));
  // No temporary file is left beside a completed upload.
  EXPECT_EQ(std::distance(fs::directory_iterator(uploads_ / "PROJ" / "ID1"), fs::directory_iterator()), 1);
}

TEST_F(UploadStoreTest, LookupRefusesUnsafeParts) {
  ASSERT_TRUE(store_upload_file(uploads_, "ID", "x.txt", "1"));
  // Files that exist but must never be reachable through the lookup.
  std::ofstream(root_ / "secret") << "s";
  std::ofstream(uploads_ / "ID" / ".hidden") << "h";
  // Joined naively, ".." with "secret" would reach the file beside the uploads folder, and "ID/.."
  // would climb back out of the upload. Separators of either kind, empty parts and hidden names
  // are refused as well.
  const std::pair<std::string, std::string> cases[] = {
      {"..", "secret"}, {"ID", ".hidden"}, {"ID/..", "x.txt"}, {"ID", "a/b"},
      {"ID\\x", "x.txt"}, {"", "x.txt"}, {"ID", ""}, {".", "uploads"},
  };
  for (const auto& [id, name] : cases) EXPECT_FALSE(read_upload_file(uploads_, id, name)) << id << " " << name;
  // A missing uploads folder simply means that nothing is found.
  EXPECT_FALSE(read_upload_file(root_ / "never-made", "ID", "x.txt"));
}

// A link anywhere in the uploads folder, whether a project folder, an
// upload's folder or the file itself, names a file from elsewhere: never
// followed.
TEST_F(UploadStoreTest, LookupNeverFollowsALink) {
  fs::create_directories(root_ / "elsewhere" / "ID");
  std::ofstream(root_ / "elsewhere" / "ID" / "f.txt") << "outside";
  fs::create_directories(uploads_ / "PROJ" / "ID5");
  fs::create_directories(uploads_ / "ID4");
  // Seen as a project folder, "link" would offer elsewhere/ID/f.txt under the id "ID", which
  // exists nowhere else in the uploads folder.
  fs::create_directory_symlink(root_ / "elsewhere", uploads_ / "link");
  fs::create_directory_symlink(root_ / "elsewhere" / "ID", uploads_ / "ID2");
  fs::create_directory_symlink(root_ / "elsewhere" / "ID", uploads_ / "PROJ" / "ID3");
  fs::create_symlink(root_ / "elsewhere" / "ID" / "f.txt", uploads_ / "ID4" / "f.txt");
  fs::create_symlink(root_ / "elsewhere" / "ID" / "f.txt", uploads_ / "PROJ" / "ID5" / "f.txt");
  // "ID" goes through a linked project folder, ID2 and ID3 are linked upload folders with and
  // without a project, and ID4 and ID5 hold a linked file.
  for (const char* id : {"ID", "ID2", "ID3", "ID4", "ID5"}) {
    EXPECT_FALSE(read_upload_file(uploads_, id, "f.txt")) << id;
  }
  // The same files stored in place are served.
  ASSERT_TRUE(store_upload_file(uploads_, "PROJ/ID6", "f.txt", "inside"));
  EXPECT_EQ(read_upload_file(uploads_, "ID6", "f.txt"), "inside");
}

// The uploads folder is the agents' to write into: a link placed there, as
// a project's folder, an upload's folder, the file's name or the temporary
// file's, never sends an upload anywhere else. The upload is refused or
// written inside the uploads folder, and what the link names is untouched.
TEST_F(UploadStoreTest, StoringNeverFollowsALink) {
  // A hard link is a case of its own: it is no symbolic link, so only the contents of the other
  // file can show that it was written through.
  enum class Link { ToFolder, ToFile, Hard };
  struct Case {
    const char* planted;  // where the link is, below the uploads folder
    Link link;
    const char* folder;   // the upload's folder
    bool stored;
  };
  // A link in the place of a folder refuses the upload. A link at the final or the temporary name
  // does not: the upload succeeds and ends as a regular file of its own.
  const Case cases[] = {
      {"P1", Link::ToFolder, "P1/ID", false},
      {"P2/ID", Link::ToFolder, "P2/ID", false},
      {"ID3", Link::ToFolder, "ID3", false},
      {"P4/ID/f.txt", Link::ToFile, "P4/ID", true},
      {"ID5/f.txt", Link::ToFile, "ID5", true},
      {"ID6/.upload.part", Link::ToFile, "ID6", true},
      {"ID7/.upload.part", Link::Hard, "ID7", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted);
    // Each case gets its own numbered folder, so a stray write in one cannot hide or cause a
    // failure in another.
    const fs::path elsewhere = root_ / ("elsewhere" + std::to_string(++n));
    kelvo::testing::write_file(elsewhere / "f.txt", "theirs");
    const fs::path link = uploads_ / c.planted;
    // Only the parents are made, because the last component has to be free for the link.
    fs::create_directories(link.parent_path());
    switch (c.link) {
      case Link::ToFolder: fs::create_directory_symlink(elsewhere, link); break;
      case Link::ToFile: fs::create_symlink(elsewhere / "f.txt", link); break;
      case Link::Hard: fs::create_hard_link(elsewhere / "f.txt", link); break;
    }

    auto stored = store_upload_file(uploads_, c.folder, "f.txt", "mine");
    EXPECT_EQ(stored.has_value(), c.stored) << (stored ? stored->string() : stored.error().message());
    if (stored) {
      EXPECT_EQ(*stored, uploads_ / c.folder / "f.txt");
      // read_file alone would not tell a replaced link from one that was written through.
      EXPECT_FALSE(fs::is_symlink(*stored));
      EXPECT_EQ(read_file(*stored), "mine");
      EXPECT_FALSE(fs::exists(uploads_ / c.folder / ".upload.part"));
    } else {
      // The message names the link itself, not the upload's folder: for "P1/ID" it is the path of
      // P1.
      EXPECT_EQ(stored.error().message(),
                "creating " + link.string() + ": a symbolic link is there, and none is followed");
    }
    std::vector<fs::path> there;
    for (const auto& e : fs::recursive_directory_iterator(elsewhere)) there.push_back(e.path());
    // The listing is recursive so that a folder made through the link, such as "ID" below a linked
    // P1, would show up too.
    EXPECT_EQ(there, std::vector<fs::path>{elsewhere / "f.txt"});
    EXPECT_EQ(read_file(elsewhere / "f.txt"), "theirs");
  }
}

TEST_F(UploadStoreTest, FailedWriteLeavesNothingToServe) {
  // A file where the uploads folder should be: nothing can be created.
  std::ofstream(uploads_) << "not a folder";
  auto r = store_upload_file(uploads_, "ID", "x.txt", "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "creating " + uploads_.string() + ": Not a directory");

  // The final name already taken by a folder: the rename fails, and the
  // temporary file is gone again.
  fs::path dir = root_ / "u2" / "ID";
  // The target name is a folder with something in it, so a file cannot be renamed over it.
  fs::create_directories(dir / "x.txt" / "inner");
  auto taken = store_upload_file(root_ / "u2", "ID", "x.txt", "data");
  ASSERT_FALSE(taken);
  // Only the context is compared here, not the system's reason for the failure.
  EXPECT_EQ(taken.error().top(), "writing " + (dir / "x.txt").string());
  EXPECT_FALSE(fs::exists(dir / ".upload.part"));
}

TEST_F(UploadStoreTest, FilesAndTheFoldersMadeForThemAreTheUsersAlone) {
  auto stored = store_upload_file(uploads_, "PROJ/ID1", "a.txt", "abc");
  ASSERT_TRUE(stored) << stored.error().message();
  // The uploads folder is in the list because this store call creates it, along with the two
  // levels below.
  for (const fs::path& folder : {uploads_, uploads_ / "PROJ", uploads_ / "PROJ" / "ID1"}) {
    EXPECT_EQ(kelvo::testing::file_mode(folder), 0700u) << folder;
  }
  EXPECT_EQ(kelvo::testing::file_mode(*stored), 0600u);
}

TEST(UploadHeaders, DownloadsAnythingThatCouldRunScript) {
  // A name without a Content-Disposition header counts as "inline", the way a browser would treat
  // it.
  auto disposition = [](std::string_view name) -> std::string {
    for (const auto& [k, v] : upload_safety_headers(name))
      if (k == "Content-Disposition") return v;
    return "inline";
  };
  // Names without a known type, and plain data such as JSON or Markdown, are downloaded too, not
  // just pages and SVG.
  for (const char* name : {"page.html", "pic.svg", "x.htm", "data.json", "Makefile", "a.xhtml", "n.md"})
    EXPECT_EQ(disposition(name), "attachment") << name;
  for (const char* name : {"shot.PNG", "a.jpg", "doc.pdf", "notes.txt", "run.log"})
    EXPECT_EQ(disposition(name), "inline") << name;
  // An image shown inline still carries both headers; at(0) and at(1) also fix their order.
  auto headers = upload_safety_headers("a.png");
  EXPECT_EQ(headers.at(0), (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));
  EXPECT_EQ(headers.at(1), (std::pair<std::string, std::string>{"Content-Security-Policy", "sandbox"}));
}

}  // namespace
}  // namespace kelvo::uploads
