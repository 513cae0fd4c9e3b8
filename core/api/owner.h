// The owner reference stamped on the projects, sessions, teams, cards and
// teammates a request creates: "user:" and the signed-in account user's
// id, or the empty text when no account is signed in. Taken at the moment
// of the request; rows already written keep theirs.
#pragma once

#include <string>

#include "core/app/app_state.h"

namespace kelvo::api {

std::string owner(const app::AppState& state);

}  // namespace kelvo::api
