// The user's settings: defaults new sessions and the clients start from.
//
// Every field has a default, and `Settings{}` is the default record. The
// record always travels whole: a missing key reads as its default (never
// as "missing field"), so a replacement is never merged with what was
// stored. Values are checked by the session service when they are saved,
// not here: any text is accepted.
#pragma once

#include <map>
#include <string>

#include "api-types/modes.h"
#include "json/record.h"

namespace kelvo::types {

// The editors "Open in editor" knows; `auto` picks one installed.
enum class Editor { auto_, cursor, code, zed, windsurf, idea };
BOOST_DESCRIBE_ENUM(Editor, auto_, cursor, code, zed, windsurf, idea)

struct Settings {
  std::string default_agent = "claude-code";
  std::map<std::string, std::string> models;  // agent id → model, in byte order
  std::string permission_mode = "acceptEdits";
  std::string instructions;
  bool ai_titles = true;
  bool auto_start_services = false;
  std::string branch_prefix = "kelvo/";
  bool delete_branch_on_archive = false;
  bool draft_prs = false;
  std::string editor = "auto";
  bool notify_needs_you = true;
  bool notify_finished = true;
  bool team_auto_extend = true;
  std::string effort;  // empty: Claude's own default
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (default_agent, models, permission_mode, instructions, ai_titles, auto_start_services,
                       branch_prefix, delete_branch_on_archive, draft_prs, editor, notify_needs_you, notify_finished,
                       team_auto_extend, effort))
json::RecordSpec record_spec(const Settings*);

}  // namespace kelvo::types
