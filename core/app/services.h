// The services of one core, built together in their one order.
//
// Each service owns one concern; the higher ones hold the lower ones they
// use, so the graph has no cycles:
//   configs, core (session records and run-time state)
//   settings, programs, checkpoints, chat, changes, run services,
//   terminals, uploads, titles
//   agent, hooks, publishing
//   setup, creation, archive, recovery
//   teams
//   board
//   board sync
//   tools
//   projects, trust, workspaces
//   onboarding
// Built once at start-up and kept until the end of the exit sequence;
// copies of the handle share the same services.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/db/db.h"

namespace kelvo {
namespace events {
class EventBus;
}
namespace runtime {
class Runtime;
}
namespace configs {
class ProjectConfigs;
}
namespace sessions {
class Sessions;
}
namespace settings {
class SettingsService;
class AgentPrograms;
}  // namespace settings
namespace checkpoints {
class Checkpoints;
}
namespace chat {
class Chat;
}
namespace changes {
class Changes;
class Publishing;
}  // namespace changes
namespace services {
class RunServices;
class Terminals;
}  // namespace services
namespace uploads {
class Uploads;
}
namespace titles {
class Titles;
}
namespace agent {
class AgentControl;
}
namespace hooks {
class Hooks;
}
namespace tools {
class Tools;
}
namespace lifecycle {
class Setup;
class Creation;
class Archiver;
class Recovery;
}  // namespace lifecycle
namespace teams {
class TeamService;
}
namespace board {
class BoardService;
}
namespace boardsync {
class BoardSync;
}
namespace projects {
class Projects;
class Trust;
class Workspaces;
}  // namespace projects
namespace onboarding {
class Onboarding;
}
}  // namespace kelvo

namespace kelvo::app {

struct Services {
  std::shared_ptr<configs::ProjectConfigs> configs;
  std::shared_ptr<sessions::Sessions> sessions;
  std::shared_ptr<settings::SettingsService> settings;
  std::shared_ptr<settings::AgentPrograms> programs;
  std::shared_ptr<checkpoints::Checkpoints> checkpoints;
  std::shared_ptr<chat::Chat> chat;
  std::shared_ptr<changes::Changes> changes;
  std::shared_ptr<changes::Publishing> publishing;
  std::shared_ptr<services::RunServices> run_services;
  std::shared_ptr<services::Terminals> terminals;
  std::shared_ptr<uploads::Uploads> uploads;
  std::shared_ptr<titles::Titles> titles;
  std::shared_ptr<agent::AgentControl> agent;
  std::shared_ptr<hooks::Hooks> hooks;
  std::shared_ptr<tools::Tools> tools;
  std::shared_ptr<lifecycle::Setup> setup;
  std::shared_ptr<lifecycle::Creation> creation;
  std::shared_ptr<lifecycle::Archiver> archiver;
  std::shared_ptr<lifecycle::Recovery> recovery;
  std::shared_ptr<teams::TeamService> teams;
  std::shared_ptr<board::BoardService> board;
  std::shared_ptr<boardsync::BoardSync> boardsync;
  std::shared_ptr<projects::Projects> projects;
  std::shared_ptr<projects::Trust> trust;
  std::shared_ptr<projects::Workspaces> workspaces;
  std::shared_ptr<onboarding::Onboarding> onboarding;
};

// Builds every service of one core; their background tasks run on `rt`.
// The git program is read here
// ($KELVO_GIT, else "git"); `hook_command` is the command line agent hooks
// run.
std::shared_ptr<const Services> make_services(runtime::Runtime& rt, db::Db db, std::filesystem::path data_dir,
                                              std::shared_ptr<events::EventBus> events, std::string hook_command);

}  // namespace kelvo::app
