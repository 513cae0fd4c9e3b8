// Recovery after a restart: puts the stored state in line with a fresh
// start before any request is served.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace kelvo::sessions {
class Sessions;
}
namespace kelvo::chat {
class Chat;
}
namespace kelvo::checkpoints {
class Checkpoints;
}

namespace kelvo::lifecycle {

// What recovery put back in line.
struct Recovered {
  std::uint64_t reset = 0;  // sessions reset to idle
  // The projects (each once) with a card in Ready, those that went back
  // to Ready here among them: no dispatch pass looks at them until one is
  // asked for, and a card may have waited there when the previous run
  // ended (its pass cut short, or nobody free then).
  std::vector<std::string> with_ready_cards;
  // Archived sessions whose worktree folder is still there (the previous
  // run stopped before their archive's clean-up removed it, or it was made
  // while they were archived), each with what its archive asked: whether
  // the branch goes and whether uncommitted changes may be discarded. Their
  // clean-up is tried again with the same.
  struct LeftBehind {
    std::string session_id;
    bool delete_branch = false;
    bool discard_changes = false;
  };
  std::vector<LeftBehind> left_behind;
};

class Recovery {
 public:
  Recovery(std::shared_ptr<sessions::Sessions> core, std::shared_ptr<chat::Chat> chat,
           std::shared_ptr<checkpoints::Checkpoints> checkpoints)
      : core_(std::move(core)), chat_(std::move(chat)), checkpoints_(std::move(checkpoints)) {}

  Result<Recovered> recover();

 private:
  std::shared_ptr<sessions::Sessions> core_;
  std::shared_ptr<chat::Chat> chat_;
  std::shared_ptr<checkpoints::Checkpoints> checkpoints_;
};

}  // namespace kelvo::lifecycle
