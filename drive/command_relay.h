#pragma once

#include "common/json_text.h"

#include <optional>

namespace velmora::drive {

class VelDriveStarter;

// The session's command plug-in: runs a "cmd" message on the functional tool and builds the
// reply. Holds the result-image state of one session.
class CommandRelay {
public:
    explicit CommandRelay(VelDriveStarter& drive);

    // Returns the reply to send, or nothing. Throws when the message fails (no reply is sent).
    std::optional<Json> relayCommand(const Json& message, const Json& ident);

private:
    VelDriveStarter& drive_;
};

}  // namespace velmora::drive
