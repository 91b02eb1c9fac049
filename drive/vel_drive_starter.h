#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace velmora::drive {

// The drive bridge: launches and quits the functional tool and relays calls to its XML-RPC
// drive on 127.0.0.1:<port>.
class VelDriveStarter {
public:
    VelDriveStarter(std::string driveExec, int port, bool xqtgui, std::string uuid,
                    std::string server, bool ssl, std::optional<std::string> token,
                    bool cleanxqt, bool debug, bool startxqt,
                    std::vector<std::string> extraXqtArgs);
    ~VelDriveStarter();
    VelDriveStarter(const VelDriveStarter&) = delete;
    VelDriveStarter& operator=(const VelDriveStarter&) = delete;

    // Set by the session when the server allows cloud SUTs; read by init_ed.
    std::atomic<bool> cloud_sut_enabled{false};

    // Launches the tool unless it was launched already; called on every registration.
    void init_ed();
    // Quits the tool and kills its child processes; may take long (run on its own thread).
    void close();
};

}  // namespace velmora::drive
