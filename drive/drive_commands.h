#pragma once

#include "drive/xmlrpc_value.h"

#include <string>
#include <string_view>

// The commands that the bridge runs on the tool, one function each, found by name.
namespace velmora::drive {

class VelDriveStarter;

// What a command gives back: the result text and the result record.
struct CommandResult {
    std::string text;
    xmlrpc::Struct record;
    // The record's "Output" goes to the log unless the command says otherwise (captures and
    // screens, whose output is ours and says nothing new).
    bool log_output = true;
};

using DriveCommand = CommandResult (*)(VelDriveStarter& drive, const xmlrpc::Value& arg);

// The command of that name, or nullptr when there is none. A command throws when it fails.
DriveCommand find_drive_command(std::string_view cmd);

}  // namespace velmora::drive
