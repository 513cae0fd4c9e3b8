// Attaching files and reading them back.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "e2e/support/fixture.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Sends files to a running core and checks the reply, the copy on disk and what a later GET
// serves. An upload is stored under `uploads/<id>/<name>`, or `uploads/<project>/<id>/<name>` when
// a project is given, while the URL to read it back has only the id and the name. The tests for
// links change that folder directly on disk between requests, so they depend on this layout.
class HttpUploadsTest : public CoreTest {
 protected:
  // `query` goes into the URL as it is, so callers must percent-encode it themselves. The content
  // type is the same for all uploads, which means the `mime` in a reply cannot come from this
  // header.
  Reply upload(const std::string& query, std::string bytes) {
    return api->send("POST", "/api/v1/uploads?" + query, std::move(bytes),
                     {{"Content-Type", "application/octet-stream"}});
  }
};

TEST_F(HttpUploadsTest, AFileIsStoredAndServedBackWithSafeHeaders) {
  auto r = upload("name=notes.md", "abc");
  ASSERT_EQ(r.status, 200) << r.body;
  auto u = r.json().as_object();
  EXPECT_EQ(text_of(u, "name"), "notes.md");
  EXPECT_EQ(u.at("size"), 3);
  EXPECT_EQ(text_of(u, "mime"), "text/markdown");
  const std::string id = text_of(u, "id");
  EXPECT_EQ(text_of(u, "path"), (core->data_dir() / "uploads" / id / "notes.md").string());
  // Reads the file from disk, so the reported path must be the place where the bytes really are.
  EXPECT_EQ(read_file(text_of(u, "path")), "abc");

  auto back = api->get("/api/v1/uploads/" + id + "/notes.md");
  ASSERT_EQ(back.status, 200);
  EXPECT_EQ(back.body, "abc");
  // 86400 seconds are one day; `private` keeps shared caches from storing the file.
  EXPECT_EQ(back.header("cache-control").value_or(""), "private, max-age=86400");
  EXPECT_EQ(back.header("content-type").value_or(""), "text/markdown");
  // `nosniff` stops a browser from guessing another type, `sandbox` keeps a page from running
  // scripts, and `attachment` makes it download the file instead of showing it.
  EXPECT_EQ(back.header("x-content-type-options").value_or(""), "nosniff");
  EXPECT_EQ(back.header("content-security-policy").value_or(""), "sandbox");
  EXPECT_EQ(back.header("content-disposition").value_or(""), "attachment");

  auto head = api->send("HEAD", "/api/v1/uploads/" + id + "/notes.md");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  // Knowing the id and the name is not enough: a client without credentials is refused.
  EXPECT_EQ(core->anonymous().get("/api/v1/uploads/" + id + "/notes.md").status, 401);
}

TEST_F(HttpUploadsTest, WhatAFileMayShowInlineDependsOnItsKind) {
  struct Case {
    const char* name;
    const char* type;
    bool attachment;
  };
  const Case cases[] = {
      {"page.html", "text/html", true},
      {"logo.svg", "image/svg+xml", true},
      {"shot.png", "image/png", false},
      {"doc.pdf", "application/pdf", false},
      {"log.txt", "text/plain", false},
      {"README", "application/octet-stream", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same markup is sent under each name, so the type must follow from the name: `shot.png`
    // is served as image/png whatever it holds.
    auto u = upload(std::string("name=") + c.name, "<script>alert(1)</script>").json();
    auto back = api->get("/api/v1/uploads/" + text_of(u, "id") + "/" + text_of(u, "name"));
    ASSERT_EQ(back.status, 200);
    // Compares only the start, so a parameter may follow the type: `text/plain; charset=utf-8` cut
    // to 10 characters is `text/plain`.
    EXPECT_EQ(back.header("content-type").value_or("").substr(0, std::string(c.type).size()), c.type);
    EXPECT_EQ(back.header("x-content-type-options").value_or(""), "nosniff");
    EXPECT_EQ(back.header("content-security-policy").value_or(""), "sandbox");
    EXPECT_EQ(back.header("content-disposition").has_value(), c.attachment);
  }
}

TEST_F(HttpUploadsTest, NamesAreCleanedAndProjectsKeepTheirOwn) {
  auto project = add_project("repo");
  const std::string pid = text_of(project, "id");
  // `%2F` decodes to a slash, giving `docs/2024/report.PDF`. Only the last part is kept, with its
  // capitals, and the type is still found from `.PDF`.
  auto r = upload("name=docs%2F2024%2Freport.PDF&project=" + pid, "%PDF");
  ASSERT_EQ(r.status, 200) << r.body;
  auto u = r.json();
  EXPECT_EQ(text_of(u, "name"), "report.PDF");
  EXPECT_EQ(text_of(u, "mime"), "application/pdf");
  EXPECT_EQ(text_of(u, "path"), (core->data_dir() / "uploads" / pid / text_of(u, "id") / "report.PDF").string());
  EXPECT_EQ(api->get("/api/v1/uploads/" + text_of(u, "id") + "/report.PDF").body, "%PDF");

  // A `+` in a query decodes to a blank. The name is trimmed to `.env` and stored as `file.env`,
  // and the blank project counts as none.
  auto blank_project = upload("name=+.env+&project=+", "x");
  ASSERT_EQ(blank_project.status, 200) << blank_project.body;
  EXPECT_EQ(text_of(blank_project.json(), "name"), "file.env");
  // Two levels above the file is the uploads folder itself, so no project folder lies between.
  EXPECT_EQ(fs::path(text_of(blank_project.json(), "path")).parent_path().parent_path(), core->data_dir() / "uploads");
}

// The uploads folder is the agents' to read and may be written by them: a
// link placed there never makes the core serve a file from elsewhere.
TEST_F(HttpUploadsTest, ALinkInTheUploadsFolderIsNeverFollowed) {
  const fs::path uploads = core->data_dir() / "uploads";
  const fs::path outside = tmp / "outside";
  write_file(outside / "secret.txt", "secret");
  const std::string pid = text_of(add_project("repo"), "id");
  const std::string loose = text_of(upload("name=a.txt", "mine").json(), "id");
  const std::string mine = text_of(upload("name=b.txt&project=" + pid, "mine").json(), "id");
  // The real file has to go first, since a link cannot be created where something already exists.
  fs::remove(uploads / loose / "a.txt");
  fs::create_symlink(outside / "secret.txt", uploads / loose / "a.txt");
  fs::remove(uploads / pid / mine / "b.txt");
  fs::create_symlink(outside / "secret.txt", uploads / pid / mine / "b.txt");
  // Here the link is the folder named like an upload id, once at the top and once inside a
  // project, so checking only the last part of the path would not be enough.
  fs::create_directory_symlink(outside, uploads / "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  fs::create_directory_symlink(outside, uploads / pid / "01ARZ3NDEKTSV4RRFFQ69G5FAW");
  for (const std::string& target : {loose + "/a.txt", mine + "/b.txt", std::string("01ARZ3NDEKTSV4RRFFQ69G5FAV/secret.txt"),
                                   std::string("01ARZ3NDEKTSV4RRFFQ69G5FAW/secret.txt")}) {
    SCOPED_TRACE(target);
    auto r = api->get("/api/v1/uploads/" + target);
    EXPECT_EQ(r.status, 404) << r.body;
    // Two of the targets end in `secret.txt`, so the reply may repeat neither the file's content
    // nor the requested name.
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
}

// The uploads folder is the agents' to write into: a link an agent puts
// there as its project's folder never sends the user's next upload
// anywhere else. The refusal says what stands in the way.
TEST_F(HttpUploadsTest, AnUploadIsNeverWrittenThroughALink) {
  const fs::path uploads = core->data_dir() / "uploads";
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  const std::string pid = text_of(add_project("repo"), "id");
  // Nothing has been uploaded yet, so the test makes the folder itself in order to place the link
  // before the project's first upload.
  fs::create_directories(uploads);
  fs::create_directory_symlink(outside, uploads / pid);

  auto r = upload("name=a.txt&project=" + pid, "mine");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.title(), "creating " + (uploads / pid).string() + ": a symbolic link is there, and none is followed");
  EXPECT_TRUE(fs::is_empty(outside));
  // Uploads without the project are stored as ever.
  EXPECT_EQ(upload("name=a.txt", "mine").status, 200);

  // Nor does the uploads folder itself, replaced by a link.
  fs::remove_all(uploads);
  // `remove_all` deletes the project's link without following it, so `outside` still exists as the
  // target of this one.
  fs::create_directory_symlink(outside, uploads);
  auto through = upload("name=b.txt", "mine");
  EXPECT_EQ(through.status, 400) << through.body;
  EXPECT_EQ(through.title(), "creating " + uploads.string() + ": a symbolic link is there, and none is followed");
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(HttpUploadsTest, SizesAndNamesOutsideTheLimitsAreRefused) {
  auto empty = upload("name=a.txt", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.title(), "the file is empty");
  // 26'214'400 is 25 * 1024 * 1024. One byte more is refused, and exactly that size is accepted
  // below.
  auto big = upload("name=a.bin", std::string(26'214'401, 'x'));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.title(), "files can be at most 25 MB");
  auto limit = upload("name=a.bin", std::string(26'214'400, 'x'));
  EXPECT_EQ(limit.status, 200);
  EXPECT_EQ(limit.json().at("size"), 26'214'400);
  // One byte above 26 * 1024 * 1024. This is refused while the body is still being buffered, hence
  // 413 and a plain text instead of the 400 above.
  auto huge = upload("name=a.bin", std::string(27'262'977, 'x'));
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.body, "Failed to buffer the request body: length limit exceeded");

  // A parent folder, a hidden name, an id with encoded slashes and a well-formed id without an
  // upload all get the same answer, so the reply does not tell a malformed path from a missing
  // file.
  for (const char* target :
       {"/api/v1/uploads/x/..", "/api/v1/uploads/x/.hidden", "/api/v1/uploads/..%2F..%2Fcore.token/x",
        "/api/v1/uploads/01ARZ3NDEKTSV4RRFFQ69G5FAV/a.bin"}) {
    SCOPED_TRACE(target);
    auto r = api->get(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.title(), "upload not found");
  }
}

}  // namespace
}  // namespace kelvo::e2e
