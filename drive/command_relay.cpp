#include "drive/command_relay.h"

namespace velmora::drive {

CommandRelay::CommandRelay(VelDriveStarter& drive) : drive_(drive) {}

std::optional<Json> CommandRelay::relayCommand(const Json&, const Json&) { return std::nullopt; }

}  // namespace velmora::drive
