/*
 * Checks the type media_type derives from a path's last extension alone, ignoring case: x.js.gz is
 * gzip and a.CSS is text/css. A leading dot, a trailing dot or a dot in a directory name yields no
 * extension, so those paths get application/octet-stream.
 */
#include "core/server/media_type.h"

#include <gtest/gtest.h>

namespace kelvo::server {
namespace {

TEST(MediaType, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"index.html", "text/html"},       {"assets/a.js", "text/javascript"},
      {"a.CSS", "text/css"},             {"favicon.svg", "image/svg+xml"},
      {"f.woff2", "font/woff2"},         {"NOTICES.txt", "text/plain"},
      {"x.js.gz", "application/gzip"},   {".htaccess", "application/octet-stream"},
      {"dir.v1/README", "application/octet-stream"},
      {"a.unknownext", "application/octet-stream"},
      {"a.", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(media_type(c.path), c.type);
  }
}

}  // namespace
}  // namespace kelvo::server
