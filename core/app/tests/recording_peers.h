// Board peers for service tests: record what the board asked of the other
// services ("dispatch {project}", "review {card}", "push {card} {status}
// {note}") instead of doing it, so a test runs passes and reviews only when
// it asks for them.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/board/peers.h"

namespace kelvo::sessions::testing {

class RecordingPeers final : public board::BoardPeers {
 public:
  void dispatch_later(std::string project_id) override { add("dispatch " + project_id); }
  void review_card_later(std::string card_id) override {
    add("review " + card_id);
    if (on_review) on_review(card_id);
  }
  void push_external_later(std::string card_id, std::string status, std::string note) override {
    add("push " + card_id + " " + status + " " + note);
  }
  Result<std::optional<types::BoardLink>> board_link(std::string_view) override { return std::nullopt; }
  boost::asio::awaitable<Result<std::vector<types::TeamMemberSpec>>> suggested_roster(std::string) override {
    co_return std::vector<types::TeamMemberSpec>{};
  }

  // Every call so far, and forgets them.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  // The arguments of the calls of one kind ("dispatch", "push"), oldest
  // first, without forgetting them.
  std::vector<std::string> of(std::string_view kind) {
    const std::string prefix = std::string(kind) + " ";
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_)
      if (c.rfind(prefix, 0) == 0) out.push_back(c.substr(prefix.size()));
    return out;
  }
  std::vector<std::string> dispatched() { return of("dispatch"); }
  std::vector<std::string> pushed() { return of("push"); }

  std::function<void(const std::string&)> on_review;  // set before use

 private:
  void add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

}  // namespace kelvo::sessions::testing
