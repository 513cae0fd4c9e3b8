/*
 * Fills one session record from a number, with no clock or random source, so the same `n` gives
 * the same record on every run. The optional parts follow different remainders of `n`, which mixes
 * them across a list: 15 has a model, status value 7, an error and unread output, while 16 has
 * status value 0 and none of the other three.
 */
#include "bench/support/sample_session.h"

#include <string>

namespace kelvo::bench {

types::Session sample_session(int n) {
  using namespace types;
  Session s;
  // Adding 1000 keeps the suffix at four digits for `n` from 0 to 8999, so ids stay 26 characters
  // long, like the project's.
  s.id = "01HZX3K4M5N6P7Q8R9S0T1" + std::to_string(1000 + n);
  s.project_id = "01HZX3K4M5N6P7Q8R9S0T1V2W4";
  s.title = "Fix the \"login\" redirect loop on Safari #" + std::to_string(n);
  s.prompt = "When a user signs in from the marketing site the redirect\nloops back to /login. Find out why, "
             "fix it and add a test. Don't touch the payment flow.";
  s.agent = "claude-code";
  if (n % 2) s.model = "sonnet";
  s.branch = "kelvo/fix-login-redirect-" + std::to_string(n);
  s.base_ref = "main";
  s.worktree_path = "/Users/someone/Library/Application Support/kelvo/worktrees/fix-login-redirect-" +
                    std::to_string(n);
  s.status = static_cast<SessionStatus>(n % 8);
  s.ports = {41000, 41001, 41002, 41003};
  if (n % 5 == 0) s.last_error = "setup failed: exit status 1";
  s.unread = n % 3 == 0;
  s.processes = {{"p" + std::to_string(n), "agent", ProcessStatus::running, std::nullopt},
                 {"q" + std::to_string(n), "setup", ProcessStatus::exited, 0}};
  s.services = {
      {"web", "pnpm dev --port $KELVO_PORT", "http://localhost:41000", ServiceStatus::running, "w1", std::nullopt}};
  s.setup_status = SetupStatus::done;
  s.mode = SessionMode::chat;
  s.permission_mode = "acceptEdits";
  s.effort = "high";
  s.created_at = 1700000000000 + n;
  s.updated_at = 1700000005000 + n;
  return s;
}

}  // namespace kelvo::bench
