// Stack detection: what a repository folder is made of (Django, FastAPI,
// Rails, JavaScript apps, Go, Rust, Docker Compose, environment files) and
// the `kelvo.toml` proposed for it, with labels of what was found and notes
// for the user. Nothing is written.
//
//   types::ConfigSuggestion s = detect::suggest("/home/me/code/shop");
//
// Guarantees:
// - Every value written into the text is a single-line TOML basic string
//   (`config::toml_line_string`), so the proposal parses whatever the
//   folder's names hold; keys are fixed names.
// - Service names and their ports stay unique: the first JavaScript dev
//   server is `web` on $KELVO_PORT (or `frontend` on $KELVO_PORT_2 when `web`
//   is taken), later ones `frontend-2`, `frontend-3`, ... on $KELVO_PORT_4,
//   $KELVO_PORT_5, ... ($KELVO_PORT_1 is the backend's, $KELVO_PORT_3 is left
//   to Docker Compose).
// - The scan is bounded: a fixed list of files in at most four Python and
//   six JavaScript folders; nothing is listed recursively.
//
// Failures: none. A file that is missing, unreadable, not UTF-8 or (for
// `package.json`) not JSON counts as absent; a folder that does not exist
// gives the minimal suggestion.
//
// Blocks on the file system: run on the blocking pool. No state, any
// thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/onboarding.h"

namespace kelvo::detect {

// The suggestion for the repository folder `root`.
types::ConfigSuggestion suggest(const std::filesystem::path& root);

// Only the stack labels of `suggest`, in detection order.
std::vector<std::string> labels(const std::filesystem::path& root);

// The dev command of a package script with arguments: "npm run {script} --
// {args}" under npm, "{manager} {script} {args}" otherwise.
std::string run_command(std::string_view manager, std::string_view script, std::string_view args);

// The project name of a folder: its last component as text, "app" when it
// has none.
std::string project_name(const std::filesystem::path& root);

// A name as a database name part: ASCII letters lower-cased, digits kept,
// every other character "_".
std::string db_slug(std::string_view name);

}  // namespace kelvo::detect
