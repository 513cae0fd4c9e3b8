// Which projects are being removed right now.
//
// A removal marks its project before it reads the project's live sessions
// and keeps the mark until the project is off the list, or until it gives
// up. Work that starts sessions in a project on its own, with nobody asking
// for that one session (a board dispatch pass), looks here before it
// starts one and again in the transaction that binds the new session to
// its work: a session started after the removal read the list would stay
// live under a removed project. Work held off that way is kept to be done
// again should the removal give up, the project still on the list.
//
// Locks: the registry's mutex is held for one lookup or change, never
// across a wait or a call out; it may be taken while the database lock is
// held, never the reverse. Thread-safety: any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kelvo::sessions {

class ProjectRemovals {
 public:
  // One removal's mark: the project counts as being removed while any mark
  // of it is held. Dropped without `removed`, it means the removal gave up:
  // once the project's last mark goes, the work held off meanwhile runs
  // again (on the thread that drops it).
  class [[nodiscard]] Mark {
   public:
    Mark(Mark&& other) noexcept;
    Mark& operator=(Mark&&) = delete;
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark();
    // The project is off the list: nothing held off runs again.
    void removed() { removed_ = true; }

   private:
    friend class ProjectRemovals;
    Mark(ProjectRemovals* owner, std::string project_id) : owner_(owner), project_id_(std::move(project_id)) {}
    ProjectRemovals* owner_;  // null once moved from
    std::string project_id_;
    bool removed_ = false;
  };

  Mark begin(std::string project_id);
  // Whether the project is being removed. When it is, `again` is kept to be
  // called once should the removal give up; it replaces what an earlier
  // call kept for the project (callers ask for one same thing: a pass).
  bool hold_off(std::string_view project_id, std::function<void()> again);

 private:
  struct Removal {
    int marks = 0;
    bool removed = false;
    std::function<void()> again;
  };
  void end(const std::string& project_id, bool removed);

  std::mutex mu_;
  std::map<std::string, Removal, std::less<>> under_way_;  // guarded by mu_
};

}  // namespace kelvo::sessions
