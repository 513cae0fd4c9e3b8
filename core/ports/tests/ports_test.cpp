/*
 * Checks how ports 41000 to 48999 are leased to sessions, against a real database file in a
 * temporary directory. Each fixture test starts with one project and the sessions a, b and c, and
 * hands `allocate_at` its clock value and its port probe, so the start of the walk is fixed.
 * `leases()` then reads back what was recorded, which shows whether a failed call left rows
 * behind.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <set>
#include <thread>

#include "core/ports/ports.h"
#include "testing/support/temp_dir.h"

namespace kelvo::ports {
namespace {

using kelvo::testing::TempDir;

// Leaves the choice to the leases alone, whatever the machine running the tests listens on.
bool all_free(std::uint16_t) { return true; }

// `now` such that the walk starts at offset `offset` of the range.
std::int64_t now_for(std::uint32_t offset) { return static_cast<std::int64_t>(offset) * 7 + 3; }

class PortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.emplace(db::Db::open(dir_ / "kelvo.db").value());
    auto conn = db_->lock();
    ASSERT_TRUE(conn->execute("INSERT INTO project(id, name, root_path, created_at) VALUES ('p', 'P', '/p', 1)"));
    for (const char* id : {"a", "b", "c"}) add_session(*conn, id);
  }
  static void add_session(db::Conn& conn, const std::string& id) {
    // The id also serves as `hook_token` (?1 stands twice), so it differs between sessions. A
    // failed assertion returns from this function only; `SetUp` goes on.
    ASSERT_TRUE(conn.execute(
        "INSERT INTO session(id, project_id, title, slug, agent, branch, base_ref, worktree_path, status, hook_token, "
        "created_at, updated_at) VALUES (?1, 'p', 't', 's', 'shell', 'b', 'main', '/w', 'idle', ?1, 1, 1)",
        {db::Value(id)}));
  }
  std::vector<std::string> leases() {
    auto conn = db_->lock();
    // Sorted by label, not by port, so a session's first few ports come in the order they were
    // allocated, even when the walk wraps.
    return conn
        ->query("SELECT port || ' ' || session_id || ' ' || label FROM port_lease ORDER BY session_id, label", {},
                [](const db::Row& r) { return r.text(0); })
        .value();
  }

  // Declared before `db_`, so it is destroyed after it: the database closes while its directory
  // still stands.
  TempDir dir_;
  std::optional<db::Db> db_;
};

TEST_F(PortsTest, WalksFromTheClockOffsetAndWrapsAroundTheRange) {
  // Offset 7998 is port 48998, so the third port can only come from the start of the range.
  auto ports = detail::allocate_at(*db_, "a", 3, now_for(7998), all_free);
  ASSERT_TRUE(ports) << ports.error().message();
  EXPECT_EQ(*ports, (std::vector<std::uint16_t>{48998, 48999, 41000}));
  EXPECT_EQ(leases(), (std::vector<std::string>{"48998 a KELVO_PORT", "48999 a KELVO_PORT_1", "41000 a KELVO_PORT_2"}));
  // The offset is (now / 7) mod 8000.
  EXPECT_EQ(detail::allocate_at(*db_, "b", 1, 8000 * 7 + 5 * 7, all_free).value(), std::vector<std::uint16_t>{41005});
}

TEST_F(PortsTest, SkipsLeasedPortsAndPortsSomeoneListensOn) {
  ASSERT_TRUE(detail::allocate_at(*db_, "a", 2, now_for(100), all_free));  // 41100, 41101
  // True means the port may be used, so this refuses 41102 alone.
  auto busy = [](std::uint16_t p) { return p != 41102; };
  // Starts at 41100 like the first call: 41100 and 41101 are leased, 41102 is refused, 41103 and
  // 41104 remain.
  auto ports = detail::allocate_at(*db_, "b", 2, now_for(100), busy);
  EXPECT_EQ(ports.value(), (std::vector<std::uint16_t>{41103, 41104}));

  // The real bind test: a port this test listens on is not offered.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::uint16_t held = 0;
  for (std::uint16_t p = 45000; p < 45100 && !held; ++p) {
    addr.sin_port = htons(p);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0) held = p;
  }
  ASSERT_NE(held, 0);
  EXPECT_FALSE(detail::can_listen(held));
  // The walk starts at the held port itself; from elsewhere it could pass without ever probing it.
  auto real = detail::allocate_at(*db_, "c", 1, now_for(held - kFirstPort), detail::can_listen);
  ::close(fd);
  ASSERT_TRUE(real);
  EXPECT_NE(real->front(), held);
}

TEST_F(PortsTest, ZeroPortsWritesNothing) {
  EXPECT_TRUE(detail::allocate_at(*db_, "a", 0, 0, all_free).value().empty());
  EXPECT_TRUE(leases().empty());
}

TEST_F(PortsTest, FullRangeFailsWithoutWritingAnything) {
  {
    // The inner scope gives the connection back before `allocate_at` uses the same database.
    auto conn = db_->lock();
    auto tx = conn->transaction();
    for (std::uint32_t p = kFirstPort; p < kEndPort - 1u; ++p) {  // all but 48999
      ASSERT_TRUE(conn->execute("INSERT INTO port_lease(port, session_id, label) VALUES (?1, 'a', 'x')",
                                {db::Value(p)}));
    }
    ASSERT_TRUE(tx->commit());
  }
  auto r = detail::allocate_at(*db_, "b", 2, now_for(0), all_free);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no free ports left in 41000..49000");
  // Still the 7999 rows inserted above: the one free port found for b was not kept.
  EXPECT_EQ(leases().size(), 7999u);
  // The one left is still found.
  EXPECT_EQ(detail::allocate_at(*db_, "b", 1, now_for(0), all_free).value(), std::vector<std::uint16_t>{48999});
}

TEST_F(PortsTest, ReleaseFreesTheSessionsPortsOnly) {
  // a gets 41010 and 41011; b, from the same offset, gets 41012.
  auto a = detail::allocate_at(*db_, "a", 2, now_for(10), all_free).value();
  auto b = detail::allocate_at(*db_, "b", 1, now_for(10), all_free).value();
  ASSERT_TRUE(release(*db_, "a"));
  // Releasing a session without leases succeeds too.
  ASSERT_TRUE(release(*db_, "nobody"));
  EXPECT_EQ(leases(), std::vector<std::string>{std::to_string(b[0]) + " b KELVO_PORT"});
  EXPECT_EQ(detail::allocate_at(*db_, "c", 2, now_for(10), all_free).value(), a);
}

TEST_F(PortsTest, LeaseOfAnUnknownSessionFailsAndLeavesNothing) {
  auto r = detail::allocate_at(*db_, "ghost", 3, now_for(0), all_free);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "FOREIGN KEY constraint failed");
  EXPECT_TRUE(leases().empty());
}

// Two allocations that choose the same ports at the same moment: the second
// to record finds the conflict, chooses again, and both succeed.
TEST_F(PortsTest, ParallelAllocationsDoNotFailEachOther) {
  // Both allocations must be inside their first probe at once, so one that kept the other out
  // while probing would hang here. Later probes, those of the retry included, skip the barrier,
  // where nobody would meet them.
  std::barrier both_chose(2);
  std::atomic<int> probes{0};
  auto probe = [&](std::uint16_t) {
    // The first probe of each allocation waits for the other's first probe,
    // so both read the same leases before either records its choice.
    if (probes.fetch_add(1) < 2) both_chose.arrive_and_wait();
    return true;
  };
  // Each thread writes its own result, read only after the joins.
  Result<std::vector<std::uint16_t>> ra = Error("not run"), rb = Error("not run");
  std::thread ta([&] { ra = detail::allocate_at(*db_, "a", 2, now_for(500), probe); });
  std::thread tb([&] { rb = detail::allocate_at(*db_, "b", 2, now_for(500), probe); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(rb) << rb.error().message();
  // Four distinct ports mean the two allocations share none.
  std::set<std::uint16_t> all(ra->begin(), ra->end());
  all.insert(rb->begin(), rb->end());
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(leases().size(), 4u);
}

TEST(PortsEnvTest, NamesFollowThePositionInTheList) {
  EXPECT_EQ(env_pairs({43001, 43002, 43003}),
            (std::vector<std::pair<std::string, std::string>>{
                {"KELVO_PORT", "43001"}, {"KELVO_PORT_1", "43002"}, {"KELVO_PORT_2", "43003"}}));
  EXPECT_TRUE(env_pairs({}).empty());
}

}  // namespace
}  // namespace kelvo::ports
