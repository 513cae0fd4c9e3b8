// The member id of a `[team]` entry (kept on its teammate row as
// `config_key`), made from the requested id or the name: accented Latin
// lower-case letters folded to ASCII, A-Z lowered, anything else a dash,
// dashes collapsed and trimmed, "teammate" when nothing is left.
//
// Pure, any thread, cannot fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::board {

// The id from `requested` when it holds anything but white space (used
// untrimmed), else from the trimmed `name`. "QA Lead" -> "qa-lead",
// a blank id with the name "Zoë" -> "zoe".
std::string member_id(std::string_view requested, std::string_view name);

// `id` made unique among `taken`: "{id}-2", "{id}-3", ... while taken.
std::string unique_member_id(const std::string& id, const std::vector<std::string>& taken);

// The ASCII letter an accented lower-case Latin letter folds to; 0 when
// `c` is not one of the mapped letters. One constant table.
char fold_latin_letter(char32_t c);

}  // namespace kelvo::board
