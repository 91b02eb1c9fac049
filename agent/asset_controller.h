#pragma once

#include "suites/asset_controller.h"

namespace velmora::agent {

// The background asset controller the session starts in run and stops in close.
using suites::AssetControllerBase;

}  // namespace velmora::agent
