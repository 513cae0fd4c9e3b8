#include "testing/support/eventually.h"

#include <thread>

namespace kelvo::testing {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kelvo::testing
