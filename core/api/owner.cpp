/*
 * Builds the owner text; a missing account service counts as nobody being signed in.
 */
#include "core/api/owner.h"

#include "core/account/account_service.h"

namespace kelvo::api {

std::string owner(const app::AppState& state) {
  if (!state.account) return "";
  const auto& account = state.account->account();
  if (!account) return "";
  return "user:" + account->user_id;
}

}  // namespace kelvo::api
