/*
 * Exercises the services of a session from definition to exit: starting, stopping, environment,
 * approval, storage and the events that tell clients about them. The tests set up a project and a
 * running session, act through `run_services`, and read the outcome back from the session record,
 * the stored events or a file the service wrote. Processes change state on their own, so checks on
 * a status or an output file poll for it instead of reading once. The last test walks one session
 * through a chain of changes whose order matters.
 */
#include <gtest/gtest.h>

#include <thread>

#include "config/repo_config.h"
#include "core/pty/proc.h"
#include "core/pty/supervisor.h"
#include "core/app/tests/session_fixture.h"
#include "json/codec.h"

namespace kelvo::sessions::testing {
namespace {

class ServicesTest : public SessionTest {
 protected:
  // The result of `get` is used unchecked, so the session must exist.
  std::vector<types::ServiceInfo> services(const std::string& id) { return app_->sessions->get(id)->services; }

  // Gives a copy, or nothing when no service has that name; callers that dereference it at once
  // count on the service being listed.
  std::optional<types::ServiceInfo> service(const std::string& id, const std::string& name) {
    for (auto& s : services(id))
      if (s.name == name) return s;
    return std::nullopt;
  }

  types::ServiceInfo wait_service(const std::string& id, const std::string& name, types::ServiceStatus status) {
    std::optional<types::ServiceInfo> s;
    // Each poll stores what it saw in `s`, so the record returned is the very one that satisfied
    // the condition and not a later reading.
    wait_until([&] { return (s = service(id, name)) && s->status == status; },
               name + " to be " + std::string(json::enum_name(status)));
    return s.value_or(types::ServiceInfo{});
  }

  // The text of `path` once it is there: a service writes it elsewhere
  // and renames it, so it comes whole.
  std::string wait_file(const fs::path& path) {
    // A missing file must read as empty text for this to keep polling, and a service that writes
    // nothing would never satisfy it.
    std::string text;
    wait_until([&] { return !(text = read_file(path)).empty(); }, path.string());
    return text;
  }
};

TEST_F(ServicesTest, StartsOnceAndAgainAfterAnExit) {
  const types::Session s = running_session(project_for(make_repo(), R"([run.web]
cmd = "sleep 1000"
[run.once]
cmd = "exit 1"
)"));
  ASSERT_TRUE(run(app_->run_services->start_service(s.id, "web")));
  const types::ServiceInfo web = wait_service(s.id, "web", types::ServiceStatus::running);
  // Starting a service that is already up succeeds but does nothing: the process id stays the same
  // and no second event is stored.
  ASSERT_TRUE(run(app_->run_services->start_service(s.id, "web")));
  EXPECT_EQ(service(s.id, "web")->process_id, web.process_id) << "no second instance";
  EXPECT_EQ(events_of(s.id, "service_started").size(), 1u);

  ASSERT_TRUE(run(app_->run_services->start_service(s.id, "once")));
  // This record is kept to compare process ids, since the second start replaces the exited process
  // in the list.
  const types::ServiceInfo exited = wait_service(s.id, "once", types::ServiceStatus::exited);
  EXPECT_EQ(exited.exit_code, 1);
  ASSERT_TRUE(run(app_->run_services->start_service(s.id, "once")));
  EXPECT_NE(service(s.id, "once")->process_id, exited.process_id) << "a new process";
  // One start of `web` and two of `once` make three; the repeated start of `web` added none.
  EXPECT_EQ(events_of(s.id, "service_started").size(), 3u);
  const auto now = app_->sessions->get(s.id);
  ASSERT_TRUE(now) << now.error().message();
  std::size_t once_procs = 0;
  for (const auto& p : now->processes) once_procs += p.kind == "run:once";
  EXPECT_EQ(once_procs, 1u) << "the exited one is no longer listed";
}

TEST_F(ServicesTest, EnvironmentAndWorkingFolder) {
  const fs::path out = tmp_.path() / "env.txt";
  // The service writes here and then renames to `out` in the same folder, so a reader of `out`
  // never sees half the text.
  const std::string part = out.string() + ".part";
  // The raw string is closed and reopened around the paths, which end up in single quotes for the
  // shell. The four variables cover a plain and a braced reference, an unknown name and an escaped
  // dollar sign.
  const types::Session s = running_session(project_for(make_repo(), R"([run.env]
cwd = "sub"
cmd = "{ pwd; echo \"$A|$B|$C|$D\"; } > ')" + part + R"('; mv ')" + part + R"(' ')" + out.string() + R"('"
[run.env.env]
A = "$KELVO_PORT"
B = "${KELVO_PORT}"
C = "$NOT_A_SESSION_VARIABLE"
D = "$$"
[run.up]
cwd = "../elsewhere"
cmd = "true"
)"));
  // `cwd` is relative to the session's worktree, not to the original repository, so the folder has
  // to be made there before the start.
  fs::create_directories(fs::path(s.worktree_path) / "sub");
  ASSERT_TRUE(run(app_->run_services->start_service(s.id, "env")));
  const std::string port = std::to_string(s.ports.at(0));
  // With port 4000, for example, the second line would be `4000|4000|$NOT_A_SESSION_VARIABLE|$`:
  // an unknown name stays as written and `$$` becomes one dollar sign.
  EXPECT_EQ(wait_file(out), (fs::path(s.worktree_path) / "sub").string() + "\n" + port + "|" + port +
                                "|$NOT_A_SESSION_VARIABLE|$\n");

  auto up = run(app_->run_services->start_service(s.id, "up"));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), R"(invalid path "../elsewhere")");
  // The service is still listed from the configuration, so dereferencing is fine; the absent
  // process id is what shows that nothing ran.
  EXPECT_FALSE(service(s.id, "up")->process_id) << "nothing started";
}

TEST_F(ServicesTest, UnknownAndUnapprovedServices) {
  const types::Session s = running_session(project_for(make_repo()));
  EXPECT_EQ(run(app_->run_services->start_service(s.id, "web")).error().message(), "no [run.web] in kelvo.toml");
  EXPECT_TRUE(run(app_->run_services->start_service("nope", "web")).error().is_not_found());

  // New commands nobody approved: the file's services are refused, a
  // service the agent defined for its session starts.
  const fs::path repo = make_repo("unapproved");
  write_file(repo / "kelvo.toml", "[run.web]\ncmd = \"sleep 1000\"\n");
  sh(repo, "git add -A && git commit -qm config");
  // `add` is called directly because `project_for` would approve the commands.
  const types::Session u = running_session(add(repo));
  auto refused = run(app_->run_services->start_service(u.id, "web"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_conflict());
  EXPECT_EQ(refused.error().message(), kUnapprovedCommands);
  // Defined through the session and not through kelvo.toml, so the missing approval does not hold
  // it back.
  ASSERT_TRUE(app_->run_services->add_session_service(u.id, "mine", config::RunService{.cmd = "sleep 1000"}));
  ASSERT_TRUE(run(app_->run_services->start_service(u.id, "mine")));
  wait_service(u.id, "mine", types::ServiceStatus::running);
}

TEST_F(ServicesTest, StopSignalsOnlyThatServicesProcesses) {
  // The name `web2` begins with `web`, so a stop that matched process names by prefix would end
  // both.
  const types::Session s = running_session(project_for(make_repo(), R"([run.web]
cmd = "sleep 1000"
[run.web2]
cmd = "sleep 1000"
)"));
  ASSERT_TRUE(run(app_->run_services->start_service(s.id, "web")));
  ASSERT_TRUE(run(app_->run_services->start_service(s.id, "web2")));
  ASSERT_TRUE(app_->run_services->stop_service(s.id, "web"));
  // The exit is awaited before looking at the others, as otherwise they might be seen before the
  // signals had taken effect.
  wait_service(s.id, "web", types::ServiceStatus::exited);
  EXPECT_EQ(service(s.id, "web2")->status, types::ServiceStatus::running);
  const types::Session after = app_->sessions->get(s.id).value();
  for (const auto& p : after.processes) {
    if (p.kind == "agent") {
      EXPECT_EQ(p.exit_code, std::nullopt) << "the agent runs on";
    }
  }
  EXPECT_TRUE(app_->run_services->stop_service(s.id, "web")) << "twice is fine";
  // Stopping a name that was never started succeeds too; only the unknown session below is an
  // error.
  EXPECT_TRUE(app_->run_services->stop_service(s.id, "never"));
  auto unknown = app_->run_services->stop_service("no-session", "web");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is_not_found());
}

TEST_F(ServicesTest, SessionDefinedServicesAreStoredWhole) {
  const types::Session s = running_session(project_for(make_repo(), "[run.web]\ncmd = \"project\"\n"));
  // Reads the stored record itself and not the parsed services, so the exact JSON can be compared.
  // An absent record gives an empty string.
  auto stored = [&] {
    auto v = db_->kv_get("session_services:" + s.id);
    return v && *v ? json_text(**v) : std::string();
  };
  // The second `web` replaces the first, so command `a` is gone from the record, while `Web`
  // counts as a different name.
  ASSERT_TRUE(app_->run_services->add_session_service(s.id, "web", config::RunService{.cmd = "a"}));
  ASSERT_TRUE(app_->run_services->add_session_service(s.id, "api", config::RunService{.cmd = "b", .url = "http://x"}));
  ASSERT_TRUE(app_->run_services->add_session_service(s.id, "Web", config::RunService{.cmd = "c"}));
  ASSERT_TRUE(app_->run_services->add_session_service(s.id, "web", config::RunService{.cmd = "d"}));
  // Keys are in byte order, which puts the capital `Web` before `api`. Fields that were not given
  // are written as null or an empty object.
  EXPECT_EQ(stored(),
            R"({"Web":{"cmd":"c","cwd":null,"env":{},"url":null},"api":{"cmd":"b","cwd":null,"env":{},"url":"http://x"},)"
            R"("web":{"cmd":"d","cwd":null,"env":{},"url":null}})");
  // The project's own service keeps its name.
  EXPECT_EQ(service(s.id, "web")->cmd, "project");

  // One unusable entry empties the whole record; the next addition replaces it.
  ASSERT_TRUE(db_->kv_set("session_services:" + s.id, boost::json::parse(R"({"web":{"cwd":"app"}})")));
  // The entry has no `cmd`, which makes it unusable.
  EXPECT_TRUE(app_->sessions->session_services(s.id).empty());
  ASSERT_TRUE(app_->run_services->add_session_service(s.id, "api", config::RunService{.cmd = "b"}));
  EXPECT_EQ(stored(), R"({"api":{"cmd":"b","cwd":null,"env":{},"url":null}})");
}

// All definitions of a session share one stored record, so each addition must read and write it as
// one step. If two threads read the same state, the later write would drop the other's service and
// the count would fall below 16.
TEST_F(ServicesTest, ConcurrentDefinitionsAreAllKept) {
  const types::Session s = running_session(project_for(make_repo()));
  constexpr int kAgents = 16;
  std::vector<std::thread> agents;
  for (int i = 0; i < kAgents; ++i) {
    agents.emplace_back([&, i] {
      EXPECT_TRUE(app_->run_services->add_session_service(s.id, "svc" + std::to_string(i), config::RunService{.cmd = "x"}));
    });
  }
  // Joining first makes sure that the last addition is done before the record is counted.
  for (auto& t : agents) t.join();
  EXPECT_EQ(app_->sessions->session_services(s.id).size(), static_cast<std::size_t>(kAgents));
}

// Clients render from `session_updated`: after every change that `get`
// shows, the last event of the session carries that same record.
TEST_F(ServicesTest, EveryVisibleChangeIsFollowedByItsRecord) {
  // An agent that never changes the status by itself: every event below
  // comes from the step that made the change.
  const types::Project p = project_for(make_repo(), R"([run.web]
cmd = "sleep 1000"
[agents.still]
cmd = "sleep 1000"
idle_seconds = 1000000
)");
  // `create` is used directly because `running_session` would choose the shell agent.
  const types::Session s = create({.project_id = p.id, .prompt = "x", .agent = "still"});
  wait_status(s.id, types::SessionStatus::running);
  // Subscribing after the session runs keeps most of the start-up out of `last`; what may still
  // arrive is harmless, since a match needs equality with the current record.
  auto sub = bus_->subscribe_since(std::nullopt);
  std::optional<types::Session> last;
  // Empties the queue without waiting and keeps just the newest record of this session, as clients
  // would end up showing that one.
  const auto drain = [&] {
    for (auto r = sub.receiver.try_recv(); r.index() == 0; r = sub.receiver.try_recv()) {
      const auto* e = std::get_if<types::SessionUpdatedEvent>(&std::get<0>(r)->event);
      if (e && e->session.id == s.id) last = e->session;
    }
  };
  // Gives the status of the first process of that kind, or an empty string when there is none,
  // which matches no expected status.
  const auto process = [](const types::Session& x, const std::string& kind) -> std::string {
    for (const auto& p : x.processes)
      if (p.kind == kind) return std::string(json::enum_name(p.status));
    return "";
  };
  // Set by the step that opens a terminal and used by the one that ends it, so those two must stay
  // in this order.
  std::shared_ptr<pty::Proc> terminal;

  // `change` does one thing to the session, and `shows` tells from a record whether that change
  // has become visible.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::function<bool(const types::Session&)> shows;
  };
  // The steps build on each other: the count of two services, for instance, is the project's `web`
  // plus the added `docs`. An ASSERT inside a step leaves only that lambda, and the loop goes on
  // to check the record.
  const std::vector<Step> steps = {
      {"a service starts", [&] { ASSERT_TRUE(run(app_->run_services->start_service(s.id, "web"))); },
       [&](const types::Session& x) { return process(x, "run:web") == "running"; }},
      {"the service is stopped", [&] { ASSERT_TRUE(app_->run_services->stop_service(s.id, "web")); },
       [&](const types::Session& x) { return process(x, "run:web") == "exited"; }},
      {"an agent defines a service",
       [&] { ASSERT_TRUE(app_->run_services->add_session_service(s.id, "docs", config::RunService{.cmd = "mkdocs"})); },
       [&](const types::Session& x) { return x.services.size() == 2; }},
      {"attention", [&] { app_->sessions->attention(s.id, types::AttentionKind::finished, "done"); },
       [&](const types::Session& x) { return x.unread; }},
      {"read", [&] { ASSERT_TRUE(app_->sessions->mark_read(s.id)); }, [&](const types::Session& x) { return !x.unread; }},
      {"a terminal opens",
       [&] {
         auto id = run(app_->terminals->open_terminal(s.id));
         ASSERT_TRUE(id);
         terminal = app_->sessions->pty().get(*id);
       },
       [&](const types::Session& x) { return process(x, "terminal") == "running"; }},
      {"the terminal ends", [&] { terminal->kill(); },
       [&](const types::Session& x) { return process(x, "terminal") == "exited"; }},
      {"a rename", [&] { ASSERT_TRUE(app_->sessions->rename(s.id, "Renamed")); },
       [&](const types::Session& x) { return x.title == "Renamed"; }},
      {"the agent ends", [&] { app_->sessions->procs().agent(s.id)->kill(); },
       [&](const types::Session& x) {
         // Both must hold: the exit of the process alone does not count until the session has
         // become idle as well.
         return process(x, "agent") == "exited" && x.status == types::SessionStatus::idle;
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    std::string now;
    // `get` may already show a change whose event has not arrived, or the reverse, so a mismatch
    // is tried again. The step passes once the change is visible and the newest event equals the
    // record in full.
    const bool matched = kelvo::testing::eventually([&] {
      drain();
      const auto current = app_->sessions->get(s.id);
      if (!current || !step.shows(*current)) return false;
      now = json::to_string(*current);
      return last && json::to_string(*last) == now;
    });
    EXPECT_TRUE(matched) << "get: " << now << "\nlast event: " << (last ? json::to_string(*last) : "none");
  }
}

}  // namespace
}  // namespace kelvo::sessions::testing
