/*
 * Builds the services from the bottom up, handing each one the shared pointers of those made
 * before it. Links that run the other way, from a lower service to the board, are set once both
 * ends exist. The order of the statements is therefore part of the contract: a service moved above
 * one it takes would be given a null pointer.
 */
#include "core/app/services.h"

#include "core/app/all_services.h"

namespace kelvo::app {

std::shared_ptr<const Services> make_services(runtime::Runtime& rt, db::Db db, std::filesystem::path data_dir,
                                              std::shared_ptr<events::EventBus> events, std::string hook_command) {
  auto s = std::make_shared<Services>();
  // Comes first because the sessions, settings, agent programs and uploads all take it.
  s->configs = std::make_shared<configs::ProjectConfigs>(db, &rt.blocking());
  s->sessions = sessions::Sessions::create(rt, db, data_dir, events, std::move(hook_command), s->configs);
  s->settings = std::make_shared<settings::SettingsService>(data_dir, events, s->configs);
  s->programs = std::make_shared<settings::AgentPrograms>(s->configs);
  s->checkpoints = std::make_shared<checkpoints::Checkpoints>(s->sessions);
  // Chat gets a function instead of a text, so each call reads the instructions as they are then.
  // Holding the settings strongly makes no cycle, as they were built without chat.
  s->chat = std::make_shared<chat::Chat>(rt, s->sessions, s->checkpoints,
                                         [settings = s->settings] { return settings->settings().instructions; });
  s->changes = std::make_shared<changes::Changes>(s->sessions);
  s->publishing = std::make_shared<changes::Publishing>(s->sessions, s->changes);
  s->run_services = std::make_shared<services::RunServices>(s->sessions);
  s->terminals = std::make_shared<services::Terminals>(s->sessions);
  s->uploads = std::make_shared<uploads::Uploads>(data_dir, s->configs);
  s->titles = std::make_shared<titles::Titles>(s->sessions);
  s->agent = std::make_shared<agent::AgentControl>(s->sessions, s->chat, s->checkpoints);
  s->hooks = std::make_shared<hooks::Hooks>(s->sessions, s->checkpoints, s->agent);
  s->setup = std::make_shared<lifecycle::Setup>(s->sessions, s->settings, s->run_services, s->agent);
  s->creation = std::make_shared<lifecycle::Creation>(s->sessions, s->settings, s->setup, s->titles);
  s->archiver = std::make_shared<lifecycle::Archiver>(s->sessions, s->setup);
  s->recovery = std::make_shared<lifecycle::Recovery>(s->sessions, s->chat, s->checkpoints);
  s->teams = std::make_shared<teams::TeamService>(s->sessions, s->chat, s->creation, s->archiver);
  s->board = std::make_shared<board::BoardService>(rt, s->sessions, s->agent, s->chat, s->creation, s->teams,
                                                       s->settings);
  s->boardsync = std::make_shared<boardsync::BoardSync>(rt, s->sessions, s->programs, s->board);
  // The board sync is built with the board, so the board can be given peers that include the sync
  // only now.
  s->board->set_peers(boardsync::sync_peers(board::service_peers(s->board), s->boardsync));
  s->board->set_stack_detector(detect::labels);
  // A card session whose start failed, or that was archived, leaves its
  // card with nobody working on it: the board takes the card back.
  s->setup->set_start_failed([board = std::weak_ptr(s->board)](const std::string& id, const std::string& error) {
    // The pointer is weak because the board is built with creation, and creation with setup: a
    // strong one would close that ring. Once the board is gone, lock() gives null and the call
    // does nothing.
    if (auto b = board.lock()) b->session_start_failed(id, error);
  });
  s->archiver->set_archived([board = std::weak_ptr(s->board), agent = std::weak_ptr(s->agent)](const std::string& id) {
    // Each service is locked on its own, so the board is still told when the agent control is
    // already gone.
    if (auto a = agent.lock()) a->forget(id);
    if (auto b = board.lock()) b->session_archived(id);
  });
  // Needs both the board and the teams, which are themselves built with chat, so it cannot be a
  // constructor argument.
  s->chat->set_place(s->board->place_lookup(s->teams));
  // Whatever starts a card session's next turn, its card follows that turn.
  s->chat->set_turn_starts([board = std::weak_ptr(s->board)](const std::string& id) {
    if (auto b = board.lock()) b->turn_started(id);
  });
  // The dependencies are listed by position, so their order must match that of the members of
  // Deps.
  s->tools = std::make_shared<tools::Tools>(tools::Tools::Deps{s->sessions, s->run_services, s->setup, s->checkpoints,
                                                                 s->chat, s->settings, s->teams, s->board});
  s->projects = std::make_shared<projects::Projects>(s->sessions, s->archiver);
  s->trust = std::make_shared<projects::Trust>(s->sessions, s->projects);
  s->workspaces = std::make_shared<projects::Workspaces>(s->sessions, s->projects);
  s->onboarding = std::make_shared<onboarding::Onboarding>(
      rt, onboarding::Onboarding::Deps{s->sessions, s->chat, s->settings, s->projects, s->trust, s->board});
  // Handed out as const: holders cannot replace a service, but can still call its changing methods
  // through the pointers.
  return s;
}

}  // namespace kelvo::app
