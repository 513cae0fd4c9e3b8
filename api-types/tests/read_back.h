// What the records' strict reader makes of a body, as one string a table of
// cases can compare: the record written back by its writer, or the refusal.
#pragma once

#include <string>
#include <string_view>

#include "json/codec.h"

namespace kelvo::types::read_back {

// The record `body` reads as, written back, or the reader's refusal.
template <class T>
std::string outcome(std::string_view body) {
  auto r = json::read<T>(body);
  return r ? json::to_string(*r) : r.error().reason();
}

// "read" when `body` reads as a T, else the reader's refusal.
template <class T>
std::string refusal(std::string_view body) {
  auto r = json::read<T>(body);
  return r ? std::string("read") : r.error().reason();
}

}  // namespace kelvo::types::read_back
