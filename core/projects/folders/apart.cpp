#include "core/projects/folders/apart.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/file_stamp.h"
#include "base/path_within.h"

namespace kelvo::projects {

namespace fs = std::filesystem;

namespace {

// A folder as the file system knows it, whatever path reaches it: its
// device and inode (the rest of its stamp changes as it is written).
struct FolderId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(const fs::path& path) {
  const std::optional<FileStamp> stamp = stamp_of(path.c_str());
  if (!stamp) return std::nullopt;
  return FolderId{stamp->device, stamp->inode};
}

// The folders of `real` (a real path) and of each of its parents up to the
// root, nearest first; those that do not exist (yet) are left out.
std::vector<FolderId> chain_of(const fs::path& real) {
  std::vector<FolderId> out;
  for (fs::path at = real;; at = at.parent_path()) {
    if (auto id = folder_id(at)) out.push_back(*id);
    if (at == at.parent_path() || at.empty()) break;
  }
  return out;
}

// The place of `real` (a real path) in its file system; a folder still to
// be made counts where it would be: its nearest existing parent's place
// with the rest of the path. Nothing when the table does not say.
std::optional<FsPlace> place_of(const fs::path& real, const MountTable& mounts) {
  fs::path rest;
  for (fs::path at = real;; at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      std::optional<FsPlace> place = mounts.place(at, st.st_dev);
      if (place && !rest.empty()) place->path = (place->path / rest).lexically_normal();
      return place;
    }
    if (at == at.parent_path() || at.empty()) return std::nullopt;
    rest = rest.empty() ? at.filename() : at.filename() / rest;
  }
}

// Where `folder` stands towards `other`: the same folder, inside it,
// holding it, or apart.
enum class Stand { same, inside, holds, apart };

Stand stand_of(const std::optional<FsPlace>& own, const std::optional<FsPlace>& other) {
  if (!own || !other || own->device != other->device) return Stand::apart;
  if (own->path == other->path) return Stand::same;
  if (path_within(own->path, other->path)) return Stand::inside;
  if (path_within(other->path, own->path)) return Stand::holds;
  return Stand::apart;
}

struct Resolved {
  fs::path real;   // the folder's real path (where it would be, when still to be made)
  fs::path other;  // `other`'s real path
  std::optional<FsPlace> place;  // the folder's place in its file system
  Stand stand = Stand::apart;
};

// Compared by path, by device and inode along both real paths, and by
// place: a second mount of a folder inside `other` shows neither `other`
// in its path nor, walking up by "..", among its parents.
std::optional<Resolved> resolve(const fs::path& folder, const fs::path& other, const MountTable& mounts) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec);
  if (ec) return std::nullopt;
  Resolved r;
  r.real = fs::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  r.other = fs::canonical(other, ec);
  if (ec) r.other = fs::absolute(other).lexically_normal();
  r.place = place_of(r.real, mounts);
  const Stand placed = stand_of(r.place, place_of(r.other, mounts));
  const std::optional<FolderId> other_id = folder_id(r.other);
  const std::optional<FolderId> own_id = folder_id(r.real);
  const std::vector<FolderId> own_chain = chain_of(r.real);
  const std::vector<FolderId> other_chain = chain_of(r.other);
  const auto in = [](const std::vector<FolderId>& chain, const std::optional<FolderId>& id) {
    return id && std::find(chain.begin(), chain.end(), *id) != chain.end();
  };
  if (r.real == r.other || (own_id && other_id && *own_id == *other_id) || placed == Stand::same) {
    r.stand = Stand::same;
  } else if (path_within(r.real, r.other) || in(own_chain, other_id) || placed == Stand::inside) {
    r.stand = Stand::inside;
  } else if (path_within(r.other, r.real) || in(other_chain, own_id) || placed == Stand::holds) {
    r.stand = Stand::holds;
  }
  return r;
}

// A hidden folder of the home folder: an entry of it whose name starts
// with ".".
struct HiddenFolder {
  FolderId id;
  fs::path path;                 // the home folder's real path, then the entry's name
  std::optional<FsPlace> place;  // of the folder it leads to
};

// The hidden folders of `home` (a real path), by the folder each entry
// leads to: a link among them counts as what it names, and one that names
// the home folder or a folder holding it is left out (it would hold every
// folder there is to register). Nothing when the folder cannot be listed.
std::vector<HiddenFolder> hidden_folders_of(const fs::path& home, const MountTable& mounts) {
  const std::vector<FolderId> holding_home = chain_of(home);
  std::vector<HiddenFolder> out;
  std::error_code ec;
  for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 2 || name.front() != '.') continue;
    const std::optional<FolderId> id = folder_id(it->path());
    if (!id || std::find(holding_home.begin(), holding_home.end(), *id) != holding_home.end()) continue;
    std::error_code real_ec;
    const fs::path real = fs::canonical(it->path(), real_ec);
    out.push_back(HiddenFolder{*id, home / name, real_ec ? std::nullopt : place_of(real, mounts)});
  }
  return out;
}

Result<void> refuse_hidden(const fs::path& folder, const HiddenFolder& hidden, bool itself) {
  if (itself) {
    return Error::invalid(folder.string() +
                          " is a hidden folder of your home folder and may hold your secrets; register another "
                          "folder instead");
  }
  return Error::invalid(folder.string() + " is in " + hidden.path.string() +
                        ", a hidden folder of your home folder that may hold your secrets; register another folder "
                        "instead");
}

}  // namespace

Result<void> apart_from_data(const fs::path& folder, const fs::path& data_dir) {
  return apart_from_data(folder, data_dir, MountTable::of_this_process());
}

Result<void> init_apart_from_home(const fs::path& folder, const fs::path& home) {
  return init_apart_from_home(folder, home, MountTable::of_this_process());
}

Result<void> init_apart_from_hidden_home(const fs::path& folder, const fs::path& home) {
  return init_apart_from_hidden_home(folder, home, MountTable::of_this_process());
}

Result<void> apart_from_data(const fs::path& folder, const fs::path& data_dir, const MountTable& mounts) {
  // A folder still to be made is judged by where it would be: its nearest
  // existing parent resolved, the rest as given (from the working folder
  // when relative, as every later step takes it).
  const auto r = resolve(folder, data_dir, mounts);
  if (!r) return ok();
  switch (r->stand) {
    case Stand::same:
      return Error::invalid(folder.string() + " is Kelvo's data folder; a project can't be there");
    case Stand::inside:
      return Error::invalid(folder.string() + " is inside Kelvo's data folder " + r->other.string() +
                            "; a project can't be there");
    case Stand::holds:
      return Error::invalid(folder.string() + " holds Kelvo's data folder " + r->other.string() +
                            " and its secrets; register a folder that doesn't");
    case Stand::apart:
      break;
  }
  return ok();
}

Result<void> init_apart_from_home(const fs::path& folder, const fs::path& home, const MountTable& mounts) {
  const auto r = resolve(folder, home, mounts);
  if (!r) return ok();
  if (r->stand == Stand::same) {
    return Error::invalid(folder.string() + " is your home folder and holds your secrets; register a folder in it "
                          "instead");
  }
  if (r->stand == Stand::holds) {
    return Error::invalid(folder.string() + " holds your home folder " + r->other.string() +
                          " and its secrets; register a folder that doesn't");
  }
  return ok();
}

Result<void> init_apart_from_hidden_home(const fs::path& folder, const fs::path& home, const MountTable& mounts) {
  const auto r = resolve(folder, home, mounts);
  if (!r) return ok();
  const std::vector<HiddenFolder> hidden = hidden_folders_of(r->other, mounts);
  if (hidden.empty()) return ok();
  // The folder and each folder holding it, nearest first, against the
  // hidden folders by device and inode: so the same folder counts however
  // it is reached (a path, a link, a second mount of it or of the home).
  for (fs::path at = r->real;; at = at.parent_path()) {
    if (const std::optional<FolderId> id = folder_id(at)) {
      for (const HiddenFolder& h : hidden) {
        if (h.id == *id) return refuse_hidden(folder, h, at == r->real);
      }
    }
    if (at == at.parent_path() || at.empty()) break;
  }
  // A second mount of a folder inside a hidden one leads up by ".." to
  // where it is mounted, never to the hidden folder: where it lies in its
  // file system tells.
  for (const HiddenFolder& h : hidden) {
    const Stand stand = stand_of(r->place, h.place);
    if (stand == Stand::same || stand == Stand::inside) return refuse_hidden(folder, h, stand == Stand::same);
  }
  return ok();
}

}  // namespace kelvo::projects
