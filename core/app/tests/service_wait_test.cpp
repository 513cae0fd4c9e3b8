/*
 * Checks the answer a caller gets from starting a service and waiting briefly to see whether it
 * stays up. Each test writes the project's kelvo.toml, brings a session to running and then asks
 * for a service by name. A service still alive after the wait gives a "Started" sentence, one that
 * has ended by then gives an error with the end of its output, and a refused start passes its own
 * error on.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/app/tests/session_fixture.h"

namespace kelvo::sessions::testing {
namespace {

class ServiceWaitTest : public SessionTest {
 protected:
  Result<std::string> start(const std::string& id, const std::string& name) {
    return run(app_->run_services->start_service_and_wait(id, name));
  }
};

TEST_F(ServiceWaitTest, ARunningServiceIsStartedAtItsAddress) {
  // `web` has an address that needs the port filled in, `worker` has none, and `late` fails only
  // after 30 seconds, well after the answer.
  const types::Session s = running_session(project_for(make_repo(), R"([run.web]
cmd = "sleep 1000"
url = "http://localhost:${KELVO_PORT}/"
[run.worker]
cmd = "sleep 1000"
[run.late]
cmd = "sleep 30; exit 1"
)"));
  const auto web = start(s.id, "web");
  ASSERT_TRUE(web) << web.error().message();
  const types::Session now = *app_->sessions->get(s.id);
  std::string url;
  for (const auto& service : now.services) {
    if (service.name == "web") url = service.url.value_or("");
  }
  ASSERT_NE(url.find("http://localhost:"), std::string::npos);
  // A dollar sign left in the address would mean that `${KELVO_PORT}` was not replaced.
  EXPECT_EQ(url.find('$'), std::string::npos) << url;
  EXPECT_EQ(*web, "Started web. It will be at " + url + ".");

  const auto worker = start(s.id, "worker");
  ASSERT_TRUE(worker) << worker.error().message();
  EXPECT_EQ(*worker, "Started worker.");

  // An exit after the window is not this answer's concern.
  const auto late = start(s.id, "late");
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(*late, "Started late.");
}

TEST_F(ServiceWaitTest, AServiceThatEndsAtOnceShowsTheEndOfItsOutput) {
  // 100 coloured lines; only the last 25 come back, without the colours.
  const std::string lines = R"(for i in $(seq 1 100); do printf '\033[31mline %s\033[0m\n' $i; done)";
  // The triple single quotes make TOML literal strings, so the backslashes reach the shell's
  // `printf` unchanged.
  const types::Session s = running_session(project_for(
      make_repo(), "[run.bad]\ncmd = '''" + lines + "; exit 3'''\n[run.done]\ncmd = '''" + lines + "'''\n"));
  std::string tail;
  for (int i = 76; i <= 100; ++i) tail += (i > 76 ? "\n" : "") + ("line " + std::to_string(i));
  // A service that finishes successfully in the window ended right after
  // starting too.
  for (const std::string name : {"bad", "done"}) {
    SCOPED_TRACE(name);
    const auto answer = start(s.id, name);
    ASSERT_FALSE(answer) << *answer;
    EXPECT_EQ(answer.error().message(), name + " exited right after starting. Last output:\n" + tail);
  }
}

TEST_F(ServiceWaitTest, AFailedStartIsTheAnswer) {
  // This project has no kelvo.toml text of its own, so the name can't be found.
  const types::Session s = running_session(project_for(make_repo()));
  const auto answer = start(s.id, "nope");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "no [run.nope] in kelvo.toml");
}

}  // namespace
}  // namespace kelvo::sessions::testing
