#include "config/repo_config.h"

namespace kelvo::config {

std::chrono::milliseconds idle_after(const AgentConfig& agent) {
  using std::chrono::milliseconds;
  if (!agent.idle_seconds) return std::chrono::seconds(4);
  // Half the range of a nanosecond clock (about 146 years): later than any
  // session lives, and a clock reading plus this still fits.
  constexpr std::uint64_t kMaxSeconds =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 2 / 1'000'000'000);
  std::uint64_t seconds = *agent.idle_seconds < kMaxSeconds ? *agent.idle_seconds : kMaxSeconds;
  return milliseconds(static_cast<milliseconds::rep>(seconds) * 1000);
}

}  // namespace kelvo::config
