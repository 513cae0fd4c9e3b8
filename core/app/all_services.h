// Every service's header, for code that drives the services directly (the
// composition, service tests and benchmarks); request handlers include only
// the ones they call.
#pragma once

#include "core/agent/agent_control.h"
#include "core/app/services.h"
#include "core/board/board.h"
#include "core/changes/changes.h"
#include "core/changes/publishing.h"
#include "core/chat/chat.h"
#include "core/checkpoints/checkpoints.h"
#include "core/configs/project_configs.h"
#include "core/hooks/hooks.h"
#include "core/lifecycle/archive.h"
#include "core/lifecycle/creation.h"
#include "core/lifecycle/recovery.h"
#include "core/lifecycle/setup.h"
#include "core/projects/projects.h"
#include "core/projects/trust.h"
#include "core/projects/workspaces.h"
#include "core/services/run_services.h"
#include "core/services/terminals.h"
#include "core/sessions/sessions.h"
#include "core/settings/agent_programs.h"
#include "core/settings/settings_service.h"
#include "core/titles/titles.h"
#include "core/tools/tools.h"
#include "core/uploads/uploads.h"
