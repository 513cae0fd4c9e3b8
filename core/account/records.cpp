/*
 * Supplies the name under which the JSON reader reports each account record in its failure
 * reasons. The pointer is never read: its type alone picks the overload. Each name is a literal,
 * to be changed along with its struct.
 */
#include "core/account/records.h"

namespace kelvo::account {

json::RecordSpec record_spec(const TokenResponse*) { return {.name = "TokenResponse"}; }
json::RecordSpec record_spec(const OAuthError*) { return {.name = "OAuthError"}; }
json::RecordSpec record_spec(const DeviceAuthorization*) { return {.name = "DeviceAuthorization"}; }
json::RecordSpec record_spec(const DeviceRecord*) { return {.name = "DeviceRecord"}; }
json::RecordSpec record_spec(const CloudProblem*) { return {.name = "CloudProblem"}; }
json::RecordSpec record_spec(const AccountProfile*) { return {.name = "AccountProfile"}; }
json::RecordSpec record_spec(const DeviceRegistration*) { return {.name = "DeviceRegistration"}; }
json::RecordSpec record_spec(const StoredSecret*) { return {.name = "StoredSecret"}; }

}  // namespace kelvo::account
