#pragma once

#include "agent/action_table.h"
#include "suites/asset_controller.h"

#include <memory>

namespace velmora::agent {

// "download_asset", "download_asset_progress" and "cancel_download_asset", served by the
// session's asset controller.
void add_asset_actions(ActionTable& actions,
                       std::shared_ptr<suites::AssetControllerBase> controller);

}  // namespace velmora::agent
