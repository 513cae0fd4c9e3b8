// The commands a project's `kelvo.toml` can make the core run, reduced to
// digests so that any change to them is noticed.
//
// Each trust item names one runnable part of the file (the `[setup]` and
// `[teardown]` sections, each `[run]` service, each `[env]` variable, each
// `[agents]` entry) and holds the SHA-256 of its compact JSON text, taken
// from the values as written (no variable expansion). The fingerprint
// digests the whole item map; an approval stores it, and any later change of
// an item's content, name or presence makes it differ.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/repo_config.h"
#include "core/crypto/hex.h"

namespace kelvo::configs::trust {

// Item name to 64 lower-case hex digits, in byte order of the names.
using TrustItems = std::map<std::string, std::string>;

// The digest of every item: SHA-256 as 64 lower-case hexadecimal characters.
using crypto::sha256_hex;

// True when a `[setup]`/`[teardown]` section holds nothing to run or copy:
// no script (or one of white space only), no copies, no links, no shell.
bool section_empty(const config::ScriptSection& section);

// The compact text {"script":S,"copy":[..],"symlink":[..],"shell":[..]|null}
// that a script section is digested as.
std::string script_text(const config::ScriptSection& section);

// The digest of a script section: `sha256_hex(script_text(section))`.
std::string script_digest(const config::ScriptSection& section);

// Every trust item of `config`.
TrustItems trust_items(const config::RepoConfig& config);

// The digest of the item map written as one compact JSON object; none when
// the configuration has no items (nothing to approve).
std::optional<std::string> fingerprint(const TrustItems& items);
std::optional<std::string> fingerprint(const config::RepoConfig& config);

}  // namespace kelvo::configs::trust
