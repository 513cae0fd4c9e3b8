// Publishing a session once one of its processes has exited.
#pragma once

#include <memory>
#include <string>

namespace kelvo::pty {
class Proc;
}

namespace kelvo::sessions {

class Sessions;

// Publishes the session once `proc` has exited (detached, holding `core`),
// so that its clients see the process's end.
void publish_on_exit(std::shared_ptr<Sessions> core, std::string session_id, std::shared_ptr<pty::Proc> proc);

}  // namespace kelvo::sessions
