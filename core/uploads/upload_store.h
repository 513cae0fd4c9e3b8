// Storage of files a user attaches to a message for an agent.
//
// Layout below the data directory: `uploads/<project id>/<upload id>/<name>`
// for an upload made for a project, `uploads/<upload id>/<name>` otherwise.
// The folders are the whole record: no database row, no index.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kelvo::uploads {

// Largest upload accepted (25 MiB); exactly this many bytes are accepted.
inline constexpr std::size_t kMaxUploadBytes = 26'214'400;

// "the file is empty" for no bytes, "files can be at most 25 MB" above the
// limit.
Result<void> check_upload_size(std::size_t size);

// Longest stored name, in bytes: the file system holds no longer one.
inline constexpr std::size_t kMaxUploadNameBytes = 255;

// "the file name can be at most 255 bytes" for a cleaned name the file
// system cannot hold.
Result<void> check_upload_name(std::string_view cleaned);

// The stored name of a file the client called `name`: trimmed of white
// space, its last path component (by "/"), control characters, "/" and "\"
// replaced by "_", and "file" put in front when that leaves nothing or a
// name beginning with ".". Never empty, never hidden, never a path.
std::string clean_upload_name(std::string_view name);

// The media type of an upload from its name's extension (case-insensitive),
// "application/octet-stream" for anything the short table lacks.
std::string upload_mime(std::string_view name);

// Writes `bytes` as `uploads_dir/folder/name` and gives that path,
// creating `uploads_dir/folder` with its parents; `folder` is relative
// (the upload id, after the project id for a project's upload). Folders
// made here and the file are private to the user (0700, 0600). The content
// goes to a hidden temporary file first and is renamed into place only when
// complete, so a failed write never leaves a partial file under the name
// that is served. No link below `uploads_dir` is followed: a folder on the
// way that is a link fails the save, and a link in the file's place is
// replaced, never written through (agents write into the folder). Fails
// with the operating system's message in the context "creating {folder}"
// (or "a symbolic link is there, and none is followed" in it) or
// "writing {uploads_dir/folder/name}".
Result<std::filesystem::path> store_upload_file(const std::filesystem::path& uploads_dir,
                                                const std::filesystem::path& folder, const std::string& name,
                                                std::string_view bytes);

// The bytes of upload `id` named `name` below `uploads_dir`, looked up in
// every project folder and then at the top; none for an id or a name that
// is empty, starts with "." or holds "/", "\" or a NUL byte, or when
// nothing matches. No link below `uploads_dir` is followed, in the folders
// or as the file itself: the folder is the agents' to read, and a link put
// there must not make the core serve a file from elsewhere. Blocking.
std::optional<std::string> read_upload_file(const std::filesystem::path& uploads_dir, std::string_view id,
                                            std::string_view name);

// The headers that keep a served upload from acting as a page of the core's
// own origin (where it would hold the user's session): no type sniffing, a
// sandbox for anything that renders, and a download instead of a page for
// every kind but raster images, PDF and plain text.
std::vector<std::pair<std::string, std::string>> upload_safety_headers(std::string_view name);

}  // namespace kelvo::uploads
