// The standard reason phrase of an HTTP status code, for texts that name a
// status the way people read it ("404 Not Found").
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::net {

// The registered reason phrase of `status` ("Not Found" for 404); empty for
// a code that has none.
std::string_view reason_phrase(unsigned status);

// `status` as "{code} {phrase}", or the code alone when it has no phrase.
std::string status_text(unsigned status);

}  // namespace kelvo::net
