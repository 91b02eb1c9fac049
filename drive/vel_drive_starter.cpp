#include "drive/vel_drive_starter.h"

namespace velmora::drive {

VelDriveStarter::VelDriveStarter(std::string, int, bool, std::string, std::string, bool,
                                 std::optional<std::string>, bool, bool, bool,
                                 std::vector<std::string>) {}
VelDriveStarter::~VelDriveStarter() = default;
void VelDriveStarter::init_ed() {}
void VelDriveStarter::close() {}

}  // namespace velmora::drive
