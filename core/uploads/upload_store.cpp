#include "core/uploads/upload_store.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/os_error.h"
#include "base/path_text.h"
#include "base/unique_fd.h"
#include "base/unicode.h"
#include "core/git/no_follow.h"
#include "core/paths/private_dir.h"
#include "core/paths/write_private.h"

namespace kelvo::uploads {
namespace fs = std::filesystem;

namespace {

// The extension after the last "." of a file name, unless that "." starts the
// name; lower-cased (ASCII: every extension in the tables is ASCII).
std::string lower_extension(std::string_view name) {
  if (name == "..") return {};
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// The last component of `path` by "/" rules: empty and "." pieces are no
// component except a "." at the very start; a leading "/" is a root.
std::string_view last_component(std::string_view path, bool& ordinary) {
  ordinary = false;
  std::string_view last;
  bool any = !path.empty() && path.front() == '/';  // the root counts as a component
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    start = end + 1;
    const bool at_start = first && !any;
    first = false;
    if (piece.empty()) continue;
    if (piece == "." && !at_start) continue;
    last = piece;
    any = true;
  }
  ordinary = !last.empty() && last != "." && last != "..";
  return last;
}

}  // namespace

Result<void> check_upload_size(std::size_t size) {
  if (size == 0) return Error::invalid("the file is empty");
  if (size > kMaxUploadBytes) return Error::invalid("files can be at most 25 MB");
  return ok();
}

Result<void> check_upload_name(std::string_view cleaned) {
  static_assert(kMaxUploadNameBytes == NAME_MAX);
  if (cleaned.size() > kMaxUploadNameBytes) {
    return Error::invalid("the file name can be at most " + std::to_string(kMaxUploadNameBytes) + " bytes");
  }
  return ok();
}

std::string clean_upload_name(std::string_view name) {
  bool ordinary = false;
  std::string_view last = last_component(trim_white_space(name), ordinary);
  std::string out;
  if (ordinary) {
    std::size_t pos = 0;
    while (pos < last.size()) {
      char32_t c = next_char(last, pos);
      if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == U'/' || c == U'\\') {
        out += '_';
      } else {
        append_utf8(out, c);
      }
    }
  }
  if (out.empty() || out.front() == '.') out = "file" + out;
  return out;
}

std::string upload_mime(std::string_view name) {
  static const std::pair<const char*, const char*> kTable[] = {
      {"md", "text/markdown"},   {"markdown", "text/markdown"}, {"txt", "text/plain"},
      {"log", "text/plain"},     {"csv", "text/csv"},           {"json", "application/json"},
      {"pdf", "application/pdf"}, {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},    {"gif", "image/gif"},          {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
  };
  const std::string ext = lower_extension(name);
  for (const auto& [e, mime] : kTable)
    if (ext == e) return mime;
  return "application/octet-stream";
}

Result<fs::path> store_upload_file(const fs::path& uploads_dir, const fs::path& folder, const std::string& name,
                                   std::string_view bytes) {
  const fs::path dir = uploads_dir / folder;
  // Agents write into the uploads folder: every folder below it is made
  // and opened without following a link, and the file is reached through
  // the open folder, so a link planted anywhere there (a project's folder,
  // an upload's, a file's name) never sends the user's file elsewhere.
  // Owner only, folders and file: an attachment is the user's (a
  // screenshot, a log), not something other accounts may read.
  auto base = paths::open_private_dirs_below(uploads_dir, folder.parent_path());
  if (!base) return std::move(base).error();
  auto opened = paths::open_private_dir_at(base->get(), dir);
  if (!opened) return std::move(opened).error();
  const int at = opened->get();
  // Cleaned names never start with ".", so the temporary name can neither
  // collide with the final one nor be served by the lookup. Whatever is
  // left under it (a link, a hard link to another file) goes first: the
  // file is always a new one.
  constexpr const char* kPart = ".upload.part";
  const fs::path target = dir / name;
  const std::string context = "writing " + target.string();
  ::unlinkat(at, kPart, 0);
  UniqueFd fd(::openat(at, kPart, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  Result<void> written = fd ? paths::write_all(fd.get(), bytes) : Result<void>(os_error(errno));
  if (fd && ::close(fd.release()) != 0 && written) written = os_error(errno);
  // A rename replaces a link in the final name's place, never its target.
  if (written && ::renameat(at, kPart, at, name.c_str()) != 0) written = os_error(errno);
  if (!written) {
    ::unlinkat(at, kPart, 0);
    // Only when empty: a fresh id folder holds nothing else.
    ::unlinkat(base->get(), dir.filename().c_str(), AT_REMOVEDIR);
    return std::move(written).error().context(context);
  }
  return target;
}

std::optional<std::string> read_upload_file(const fs::path& uploads_dir, std::string_view id,
                                            std::string_view name) {
  // A NUL would end the path early and name another upload's file.
  auto unsafe = [](std::string_view part) {
    return part.empty() || part.front() == '.' || part.find_first_of("/\\") != std::string_view::npos ||
           !check_path_text(part);
  };
  if (unsafe(id) || unsafe(name)) return std::nullopt;
  const std::string in_folder = std::string(id) + "/" + std::string(name);
  std::error_code ec;
  fs::directory_iterator it(uploads_dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    const fs::file_status status = it->symlink_status(type_ec);
    if (type_ec || !fs::is_directory(status)) continue;
    const std::string project = it->path().filename().string();
    if (auto bytes = git::read_file_no_follow(uploads_dir, project + "/" + in_folder)) return bytes;
  }
  return git::read_file_no_follow(uploads_dir, in_folder);
}

std::vector<std::pair<std::string, std::string>> upload_safety_headers(std::string_view name) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", "sandbox"},
  };
  // SVG is left out on purpose: it is a document that can carry script.
  static const char* const kInline[] = {"png", "jpg", "jpeg", "gif", "webp", "bmp", "ico", "avif",
                                        "pdf", "txt", "log", "text"};
  const std::string ext = lower_extension(name);
  bool shown = false;
  for (const char* e : kInline) shown = shown || ext == e;
  if (!shown) headers.emplace_back("Content-Disposition", "attachment");
  return headers;
}

}  // namespace kelvo::uploads
