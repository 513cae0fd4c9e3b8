// Review comments on a session's diff, sent to the agent as one instruction.
#pragma once

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "api-types/git.h"

namespace kelvo::changes {

// One line without line breaks: "Please address these review comments on
// your changes:" and, per comment, " [path:line] text" (" [path] text"
// without a line), line feeds and carriage returns in the text turned into
// spaces, so a terminal agent gets all comments as one submitted input.
std::string review_instruction(const std::vector<types::ReviewComment>& comments);

// The payload of the `review_comments` session event: the comments as
// received, line breaks included, `line` null when absent.
boost::json::value review_event_payload(const std::vector<types::ReviewComment>& comments);

}  // namespace kelvo::changes
