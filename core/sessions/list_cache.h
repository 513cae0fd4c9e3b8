// What listing sessions read from the database, kept for the next listing
// while the database has not changed.
//
// The web UI lists every session after each event, and several clients may
// list at once: reading and mapping a thousand rows under the database
// mutex would serialise them all. A listing instead compares the database's
// change stamp (`db::Conn::change_stamp`) with the one its rows were read
// at and reuses them when nothing was written since, by this core or by an
// outside tool. Any write at all starts a fresh read.
//
// The cache is guarded by the database mutex itself: every member function
// takes the held connection, so that checking the stamp, reading and
// keeping the result are one unit of work.
//
// A fresh read goes into the rows of the reading it replaces when nothing
// else holds that one any more: most rows are read back as they were, and
// assigning a text to a string with room for it allocates nothing. A list
// of thousands read anew after every write then neither churns the heap
// nor moves between its arenas (see `runtime::tune_heap`).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/page_allocator.h"
#include "base/result.h"
#include "core/db/db.h"
#include "core/sessions/session_row.h"
#include "core/sessions/session_services.h"

namespace kelvo::sessions {

class ListCache {
 public:
  struct Rows {
    PageVector<SessionRow> read;        // in the order the database gave them
    // By place in `read`: a number that stays while the row at that place
    // reads the same from one reading to the next of this cache, and is
    // never given to another row's content. A fresh reading (into new
    // rows) numbers every row anew.
    std::vector<std::uint64_t> versions;
    std::vector<std::uint32_t> order;   // indexes into `read`, newest update first
    ServicesBySession services;         // the agent-defined services by session id

    std::size_t size() const { return order.size(); }
    // The i-th row of the list, newest update first.
    const SessionRow& operator[](std::size_t i) const { return read[order[i]]; }
  };

  // The rows of the session list (archived ones only when asked for), with
  // the services agents defined. A failure of the query is returned and
  // nothing is kept.
  Result<std::shared_ptr<const Rows>> rows(db::Conn& conn, bool include_archived);

  // The exit code of the latest `setup` event of each of `ids`, in their
  // order (none where there is no usable one).
  std::vector<std::optional<std::int64_t>> setup_codes(db::Conn& conn, const std::vector<std::string>& ids);

 private:
  struct Slot {
    db::ChangeStamp stamp;
    std::shared_ptr<const Rows> rows;
  };
  // A reading's deleter. It runs on whichever thread lets go last: when
  // that is the cache itself replacing the reading (`take_back`), the rows
  // go back to it; any other holder frees them, and hands free heap pages
  // back to the system after a list of thousands (see `runtime::tune_heap`).
  struct ReturnRows {
    void operator()(Rows* rows) const;
  };
  // Drops `slot`'s reading and returns its rows (and their versions) when
  // nothing else held it.
  static Rows take_back(std::optional<Slot>& slot);

  std::optional<Slot> slots_[2];  // by include_archived
  std::uint64_t last_version_ = 0;  // the last row version given

  std::optional<db::ChangeStamp> codes_stamp_;
  std::unordered_map<std::string, std::optional<std::int64_t>> codes_;
};

}  // namespace kelvo::sessions
