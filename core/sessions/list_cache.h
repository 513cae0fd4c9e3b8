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
// After writes of this core alone (`db::Conn::writes_between`), when they
// only updated session rows already listed, only those rows are read again
// into the reading they change, and moved to their new place in the order;
// every other write (a row added, removed or leaving the list, a project
// written, another connection's commit, a write SQLite does not report, a
// journal that no longer reaches back, a reading still held elsewhere)
// reads every row again. The agent-defined services are read again after
// any write of the `kv` table.
//
// A fresh read goes into the rows of the reading it replaces when nothing
// else holds that one any more: most rows are read back as they were, and
// packing a row into a block with room for it allocates nothing. A list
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
    // In the order the database gave them, packed: a list keeps thousands.
    PageVector<PackedRow> read;
    // By place in `read`: a number that stays while the row at that place
    // reads the same from one reading to the next of this cache, and is
    // never given to another row's content. A fresh reading (into new
    // rows) numbers every row anew.
    std::vector<std::uint64_t> versions;
    std::vector<std::int64_t> rowids;   // by place in `read`
    bool rowids_ascending = true;       // as the table gives them
    std::vector<std::uint32_t> order;   // indexes into `read`, newest update first
    ServicesBySession services;         // the agent-defined services by session id

    std::size_t size() const { return order.size(); }
    // The i-th row of the list, newest update first.
    const PackedRow& operator[](std::size_t i) const { return read[order[i]]; }
  };

  // Journals the tables the rows come from (`db::Db::journal`); without
  // the journal every change reads all rows again.
  explicit ListCache(const db::Db& db);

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
  struct TakenBack {
    Rows rows;
    bool whole = false;  // nothing else held the reading
  };
  // Drops `slot`'s reading and returns its rows when nothing else held it.
  static TakenBack take_back(std::optional<Slot>& slot);
  // Set only while `take_back` drops the cache's own reference: a deleter
  // that runs within that drop, on the same thread, ran because the cache
  // held the last reference, and hands the rows over rather than freeing
  // them.
  static thread_local TakenBack* taking_back_;
  // Brings `rows` up to date with `writes` by reading again only the rows
  // they updated; false when that cannot tell the list (see above). Every
  // place whose row it overwrote, in part or whole, has a new version.
  bool read_again(db::Conn& conn, Rows& rows, const std::vector<db::RowWrite>& writes, bool include_archived);

  // What `db::Db::journal` gave for the tables the rows come from; none
  // when the journal could not be set up.
  struct Tables {
    std::uint32_t session = 0;
    std::uint32_t project = 0;
    std::uint32_t kv = 0;
  };
  std::optional<Tables> tables_;

  std::optional<Slot> slots_[2];  // by include_archived
  std::uint64_t last_version_ = 0;  // the last row version given

  std::optional<db::ChangeStamp> codes_stamp_;
  std::unordered_map<std::string, std::optional<std::int64_t>> codes_;
};

}  // namespace kelvo::sessions
