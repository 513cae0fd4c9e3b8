// AppState: the seven shared objects every request handler is given, in
// this order: the database, the event bus, local access control, the
// account service, the host identity, the services of the core and the
// shutdown notifier. Copies share the same objects. Built once by start-up, after
// recovery, and kept until the end of the exit sequence.
//
// The services are only declared here, so that a handler's header does not
// pull in every service's header.
#pragma once

#include <memory>

#include "core/app/services.h"
#include "core/db/db.h"

namespace kelvo {
namespace events {
class EventBus;
}
namespace auth {
class LocalAuth;
}
namespace account {
class AccountService;
}
namespace host {
struct HostIdentity;
}
namespace runtime {
class Notify;
}
}  // namespace kelvo

namespace kelvo::app {

struct AppState {
  db::Db db;
  std::shared_ptr<events::EventBus> events;
  std::shared_ptr<auth::LocalAuth> auth;
  std::shared_ptr<account::AccountService> account;
  std::shared_ptr<const host::HostIdentity> host;
  std::shared_ptr<const Services> services;
  // Signalled by the shutdown endpoint; keeps one permit, so a request that
  // arrives before the server waits for it is not lost.
  std::shared_ptr<runtime::Notify> shutdown;
};

}  // namespace kelvo::app
