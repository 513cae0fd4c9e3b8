#include "core/projects/folders/mount_table.h"

#include <libmount.h>

#include <cstdio>
#include <memory>

#include "base/path_within.h"

namespace kelvo::projects {

namespace fs = std::filesystem;

namespace {

struct TableFree {
  void operator()(libmnt_table* t) const { mnt_unref_table(t); }
};
struct IterFree {
  void operator()(libmnt_iter* i) const { mnt_free_iter(i); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

// libmount reads the table and undoes its escapes (a space in a path is
// written "\040").
std::vector<MountTable::Mount> MountTable::mounts_of(libmnt_table* table) {
  std::vector<Mount> out;
  std::unique_ptr<libmnt_iter, IterFree> it(mnt_new_iter(MNT_ITER_FORWARD));
  if (!it) return out;
  libmnt_fs* fs = nullptr;
  while (mnt_table_next_fs(table, it.get(), &fs) == 0) {
    const char* root = mnt_fs_get_root(fs);
    const char* target = mnt_fs_get_target(fs);
    if (!root || !target) continue;
    out.push_back({mnt_fs_get_devno(fs), fs::path(root), fs::path(target)});
  }
  return out;
}

MountTable MountTable::of_this_process() {
  MountTable out;
  std::unique_ptr<libmnt_table, TableFree> table(mnt_new_table_from_file("/proc/self/mountinfo"));
  if (table) out.mounts_ = mounts_of(table.get());
  return out;
}

MountTable MountTable::parse(std::string_view mountinfo) {
  MountTable out;
  std::string text(mountinfo);
  if (text.empty()) return out;
  std::unique_ptr<FILE, FileClose> stream(fmemopen(text.data(), text.size(), "r"));
  std::unique_ptr<libmnt_table, TableFree> table(mnt_new_table());
  if (!stream || !table) return out;
  if (mnt_table_parse_stream(table.get(), stream.get(), "mountinfo") != 0) return out;
  out.mounts_ = mounts_of(table.get());
  return out;
}

std::optional<FsPlace> MountTable::place(const fs::path& real, dev_t device) const {
  const Mount* holding = nullptr;
  std::size_t depth = 0;
  for (const Mount& m : mounts_) {
    if (!path_within(real, m.target)) continue;
    const auto parts = static_cast<std::size_t>(std::distance(m.target.begin(), m.target.end()));
    if (holding && parts < depth) continue;
    holding = &m;
    depth = parts;
  }
  if (!holding || holding->device != device) return std::nullopt;
  fs::path path = holding->root;
  for (auto part = std::next(real.begin(), static_cast<std::ptrdiff_t>(depth)); part != real.end(); ++part) {
    if (!part->empty()) path /= *part;
  }
  return FsPlace{device, path.lexically_normal()};
}

}  // namespace kelvo::projects
