#pragma once

#include "drive/tool_process.h"
#include "drive/xmlrpc_value.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora::drive {

namespace xmlrpc {
class Client;
}

// A failure of the drive link that the bridge reports with a fixed text of its own. Made while
// the transport's failure is being handled, it keeps that failure as its nested cause.
class XqtCommunicationError : public std::runtime_error, public std::nested_exception {
public:
    using std::runtime_error::runtime_error;
};

// What the bridge is made from, in the order the session hands it over. Every member has a
// default, so call sites name only what they set.
struct VelDriveSettings {
    std::string driveExec{};
    int port = 0;
    bool xqtgui = false;   // the tool shows its window ("-runGUI")
    std::string uuid{};    // the agent's UUID, naming the tool's work queue
    std::string server{};  // host, optionally ":port"
    bool ssl = false;      // https/wss addresses for the tool instead of http/ws
    std::optional<std::string> token{};
    bool cleanxqt = false;  // kill left-over helper processes on every registration
    bool debug = false;     // the tool's own drive logging ("-drivelogging")
    bool startxqt = false;  // launch the tool on the first registration
    std::vector<std::string> extraXqtArgs{};  // passed through after the list's own arguments
};

// The drive bridge: launches and quits the functional tool and relays calls to its XML-RPC
// drive on 127.0.0.1:<port>.
class VelDriveStarter {
public:
    // Per-call HTTP time-out of the drive calls.
    static constexpr std::chrono::milliseconds XMLRPC_TIMEOUT{30000};
    static constexpr const char* QUIT_ANSWER = "Velmora Drive Terminated";
    static constexpr const char* CONNECTION_INFO_SCRIPT =
        "put the AllConnectionInfo into HostList\nreturn HostList";

    explicit VelDriveStarter(VelDriveSettings settings);
    ~VelDriveStarter();
    VelDriveStarter(const VelDriveStarter&) = delete;
    VelDriveStarter& operator=(const VelDriveStarter&) = delete;

    // Set by the session when the server allows cloud SUTs; read by init_ed.
    std::atomic<bool> cloud_sut_enabled{false};

    // The time limit in seconds handed to the tool with "ExecuteWithTimeout" and "Update".
    int defaultTimeout = 10;

    // Launches the tool unless it was launched already; called on every registration.
    void init_ed();
    // Quits the tool and kills its child processes; may take long (run on its own thread).
    void close();

    // ---- process side (tool_process.h) ----

    // The launch list; the token position holds an empty text when there is no token.
    std::vector<std::string> velDriveCommand() const;
    // "Starting Velmora Functional with command: "..."" without the token value.
    std::string display_xqt_command() const;
    // Body of the launch thread: starts the tool and pipes its output into the "xqt" log until
    // the tool exits. Blocks for the tool's whole life.
    void start_xqt();
    // Kills left-over tool processes of an earlier run.
    void removeZombieXqtProcesses();
    // Processes named exactly like the tool's helper processes: (pid, name).
    static std::vector<std::pair<int, std::string>> getXqtZombies();
    // Kills the launched tool's descendants; failures are logged, never thrown.
    void killVelDrive();
    // Signals every descendant of parentPid (not parentPid itself).
    static void killChildProcesses(int parentPid, int sig = SIGTERM);
    // The launched process's id, once a launch has succeeded.
    std::optional<int> velDriveProcess() const;
    // True while a launch thread is starting the tool.
    bool launch_under_way() const;

    // ---- drive calls ----

    // The HTTP time-out of every drive call (XMLRPC_TIMEOUT unless changed, e.g. by tests).
    void set_xmlrpc_timeout(std::chrono::milliseconds timeout);

    // One call with logging and error mapping. Throws xmlrpc::Fault for a fault answer,
    // XqtCommunicationError when the drive is not listening or drops the connection, and the
    // transport's own error otherwise (a time-out included).
    xmlrpc::Value xml_rpc_call(const std::string& method, const xmlrpc::Array& params);

    xmlrpc::Value execute(const xmlrpc::Value& arg);
    xmlrpc::Value execute_with_timeout(int timeout, const xmlrpc::Value& arg);
    xmlrpc::Value update(int timeout);
    xmlrpc::Value start_session(const xmlrpc::Value& arg);
    xmlrpc::Value end_session(const xmlrpc::Value& arg);
    xmlrpc::Value capture_image(const xmlrpc::Value& arg);
    xmlrpc::Value get_screen(const xmlrpc::Value& arg);
    xmlrpc::Value quit(const xmlrpc::Value& arg);

    // Ends the tool session of arg's "path" (or of "" without one), ignoring failures.
    void forceCloseSession(const xmlrpc::Value& arg);

    // Runs one command on the tool (drive_commands.h): (result text, result record). Never
    // throws: a failure gives the failure text and failure record (result_text.h).
    std::pair<std::string, xmlrpc::Struct> send(const std::string& cmd, const xmlrpc::Value& arg);

    // ---- text forms (result_text.h) ----

    // The flat text of a result record: "key=value, " per member, "Result" struct flattened.
    static std::string stringFromResponse(const xmlrpc::Struct& response);
    // Drops echo lines (">>>"/"<<<" at the start) and removes every "<" and ">".
    static std::string filterVelmoraFunctionalOutput(const std::string& text);

private:
    ToolProcess process_;
    bool cleanxqt_;
    bool startxqt_;
    std::unique_ptr<xmlrpc::Client> proxy_;
};

}  // namespace velmora::drive
