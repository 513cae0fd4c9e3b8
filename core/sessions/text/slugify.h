// Slugs: the lower-case ASCII names that branches, worktree folders and the
// short session name are built from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::sessions {

// Lower-case letters a-z and digits with single '-' between runs of other
// characters, accented Latin letters folded to their base letter, at most
// `max` characters, no '-' at either end; empty when nothing is left.
// Callers pass 40 for a session slug, 30 for the project part of a worktree
// folder and 24 for the session part of KELVO_SESSION.
std::string slugify(std::string_view text, std::size_t max);

}  // namespace kelvo::sessions
