// A session's git-facing work: checkpoints, commits, pushes, pull requests
// and review comments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace kelvo::types {

struct Checkpoint {
  std::int64_t seq = 0;  // also names its ref under refs/kelvo/checkpoints/
  std::string commit;
  std::string label;
  std::int64_t created_at = 0;
};
BOOST_DESCRIBE_STRUCT(Checkpoint, (), (seq, commit, label, created_at))
json::RecordSpec record_spec(const Checkpoint*);

struct CommitRequest {
  std::string message;
};
BOOST_DESCRIBE_STRUCT(CommitRequest, (), (message))
json::RecordSpec record_spec(const CommitRequest*);

struct CommitResult {
  std::string commit;
};
BOOST_DESCRIBE_STRUCT(CommitResult, (), (commit))
json::RecordSpec record_spec(const CommitResult*);

struct PushResult {
  std::string output;
};
BOOST_DESCRIBE_STRUCT(PushResult, (), (output))
json::RecordSpec record_spec(const PushResult*);

struct CreatePr {
  std::optional<std::string> title;
  std::optional<std::string> body;
  bool draft = false;
};
BOOST_DESCRIBE_STRUCT(CreatePr, (), (title, body, draft))
json::RecordSpec record_spec(const CreatePr*);

struct PrCheck {
  std::string name;
  std::string status;  // the code host's words, upper case
  std::optional<std::string> conclusion;
  std::optional<std::string> url;
};
BOOST_DESCRIBE_STRUCT(PrCheck, (), (name, status, conclusion, url))
json::RecordSpec record_spec(const PrCheck*);

// The checks of a pull request taken together.
enum class ChecksSummary { passing, failing, pending, none };
BOOST_DESCRIBE_ENUM(ChecksSummary, passing, failing, pending, none)

struct PrStatus {
  std::string url;
  std::string state;  // OPEN | CLOSED | MERGED
  bool is_draft = false;
  std::string checks_summary;  // passing | failing | pending | none
  std::vector<PrCheck> checks;
};
BOOST_DESCRIBE_STRUCT(PrStatus, (), (url, state, is_draft, checks_summary, checks))
json::RecordSpec record_spec(const PrStatus*);

struct ReviewComment {
  std::string path;
  std::optional<std::uint32_t> line;  // absent: the file as a whole
  std::string text;
};
BOOST_DESCRIBE_STRUCT(ReviewComment, (), (path, line, text))
json::RecordSpec record_spec(const ReviewComment*);

struct SendComments {
  std::vector<ReviewComment> comments;
};
BOOST_DESCRIBE_STRUCT(SendComments, (), (comments))
json::RecordSpec record_spec(const SendComments*);

}  // namespace kelvo::types
