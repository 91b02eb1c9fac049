/*
 * Ties a session to the external tool: it builds the launch list, starts and ends the process
 * through ToolProcess, and relays commands as XML-RPC calls over the loopback address. send looks
 * a command up by name and runs it with this bridge; the call wrappers all go through
 * xml_rpc_call, which renders the request, posts it, parses the answer and logs both. Failures
 * travel upwards as exceptions until send turns them into a failure text and record. close first
 * asks the tool to quit and kills its descendants when the answer is not the expected text.
 */
#include "drive/vel_drive_starter.h"

#include "common/log.h"
#include "drive/drive_commands.h"
#include "drive/result_text.h"
#include "drive/xmlrpc_client.h"
#include "drive/xmlrpc_codec.h"

#include <fmt/format.h>

namespace velmora::drive {

using xmlrpc::Array;
using xmlrpc::Struct;
using xmlrpc::Value;

namespace {

spdlog::logger& root_log() {
    return *log::root();
}

// Builds the arguments in the order the tool gets them and moves driveExec and the extra arguments
// out of s. The ssl flag picks both schemes together: with ssl set, the base URL starts with https
// and the broker URL with wss. A missing token still takes its place as an empty entry, because
// launch_line drops whatever follows the token option and would otherwise hide
// "-BonjourDiscoveryEnabled".
std::vector<std::string> launch_list(VelDriveSettings& s) {
    std::vector<std::string> cmd{std::move(s.driveExec),
                                 "-driveport",
                                 std::to_string(s.port),
                                 "-qra-base-url",
                                 fmt::format("{}://{}", s.ssl ? "https" : "http", s.server),
                                 "-qra-broker-url",
                                 fmt::format("{}://{}/mq/fedrive", s.ssl ? "wss" : "ws", s.server),
                                 "-qra-work-queue",
                                 fmt::format("/amq/queue/fedrive.{}", s.uuid),
                                 "-qra-auth-token",
                                 s.token.value_or(""),
                                 "-BonjourDiscoveryEnabled",
                                 "0"};
    if (s.xqtgui) cmd.insert(cmd.end(), {"-runGUI", "Yes"});
    cmd.insert(cmd.end(), {"-RedirectOutputToFile", "Yes"});
    if (s.debug) cmd.insert(cmd.end(), {"-drivelogging", "1"});
    for (auto& extra : s.extraXqtArgs) cmd.push_back(std::move(extra));
    return cmd;
}

}  // namespace

// launch_list empties some members of settings but only copies the token, so has_value() gives the
// same result whichever argument is evaluated first. The members read afterwards are plain values
// that it leaves alone. The port goes to the tool as "-driveport" and to the client, so both use
// the same one.
VelDriveStarter::VelDriveStarter(VelDriveSettings settings)
    : process_(launch_list(settings), !settings.token.has_value()),
      cleanxqt_(settings.cleanxqt),
      startxqt_(settings.startxqt),
      proxy_(std::make_unique<xmlrpc::Client>("127.0.0.1", settings.port, XMLRPC_TIMEOUT)) {}

// The launch thread holds its own handle on the process state and is detached, so neither it
// nor the tool keeps the program from ending.
VelDriveStarter::~VelDriveStarter() = default;

std::vector<std::string> VelDriveStarter::velDriveCommand() const {
    return process_.command();
}

std::string VelDriveStarter::display_xqt_command() const {
    return launch_line(process_.command());
}

std::optional<int> VelDriveStarter::velDriveProcess() const {
    return process_.pid();
}

bool VelDriveStarter::launch_under_way() const {
    return process_.launch_under_way();
}

void VelDriveStarter::init_ed() {
    // This check has to come before the cleaning, which finds processes by name and would also hit
    // the helpers of a tool this bridge is already running.
    if (process_.launched_or_launching()) return;
    if (cleanxqt_) removeZombieXqtProcesses();
    // Added before the launch because run_launch works on a copy of the command; a flag appended
    // later would miss that start.
    if (cloud_sut_enabled) process_.add_cloud_flag();
    if (startxqt_) process_.start_launch_thread();
}

// Runs the launch on the calling thread and does not set the launching mark itself;
// start_launch_thread is the path that does.
void VelDriveStarter::start_xqt() {
    process_.run_launch();
}

std::vector<std::pair<int, std::string>> VelDriveStarter::getXqtZombies() {
    return left_over_processes();
}

void VelDriveStarter::removeZombieXqtProcesses() {
    remove_left_over_processes();
}

// kill_descendants throws when nothing was launched. That ends as a log entry here, so close can
// call this whether or not this bridge started the tool.
void VelDriveStarter::killVelDrive() {
    try {
        process_.kill_descendants();
    } catch (const std::exception& e) {
        log::log_failure(root_log(), spdlog::level::err,
                         "Failure during ending of Velmora Functional processes", e);
    }
}

// Passes no start time, so the parent is identified by its id alone, unlike in killVelDrive.
void VelDriveStarter::killChildProcesses(int parentPid, int sig) {
    kill_child_processes(parentPid, sig);
}

void VelDriveStarter::close() {
    root_log().info("Quitting Velmora Functional");
    try {
        // This is an ordinary drive call, so the wait for the answer is bound by the client's time
        // limit, 30000 ms unless changed.
        const auto answer = quit(Value(std::string()));
        // The type is tested before the text is read, so an answer of another type also leads to
        // the kill.
        if (!(answer.is<std::string>() && answer.as<std::string>() == QUIT_ANSWER)) killVelDrive();
    } catch (const std::exception& e) {
        log::log_failure(root_log(), spdlog::level::err, "Error quitting Velmora Functional", e);
    }
}

void VelDriveStarter::set_xmlrpc_timeout(std::chrono::milliseconds timeout) {
    proxy_->set_timeout(timeout);
}

Value VelDriveStarter::xml_rpc_call(const std::string& method, const Array& params) {
    auto& logger = root_log();
    try {
        const auto body = xmlrpc::render_request(method, params);
        logger.debug("Sending {} command to XQT:\n{}", method, body);
        auto answer = xmlrpc::parse_response(proxy_->post(body));
        // Rendering the answer again is work done for the log alone, so it is skipped when debug
        // is off. The request needs no such test, since its text is sent anyway.
        if (logger.should_log(spdlog::level::debug))
            logger.debug("Received from XQT:\n{}", xmlrpc::render_response(answer));
        return answer;
    } catch (const xmlrpc::Fault& fault) {
        log::log_failure(logger, spdlog::level::err,
                         fmt::format("XMLRPC Fault error:\n{}", xmlrpc::render_fault(fault)),
                         fault);
        throw;
    } catch (const xmlrpc::ConnectionRefused& e) {
        log::log_failure(logger, spdlog::level::err,
                         fmt::format("Failed to connect to XQT:\n{}", e.what()), e);
        throw XqtCommunicationError(
            "Failed to establish XMLRPC communication with Velmora Functional");
    } catch (const xmlrpc::ConnectionAborted& e) {
        log::log_failure(logger, spdlog::level::err,
                         fmt::format("XMLRPC Connection timed out:\n{}", e.what()), e);
        throw XqtCommunicationError("XMLRPC communication with Velmora Functional timed out");
    } catch (const std::exception& e) {
        log::log_failure(logger, spdlog::level::err,
                         fmt::format("Unknown error occured sending xmlrpc:\n{}", e.what()), e);
        // Rethrown unchanged, so callers still see the original type, for example a time-out or an
        // HTTP status error.
        throw;
    }
}

Value VelDriveStarter::execute(const Value& arg) {
    return xml_rpc_call("execute", {arg});
}
// Parameters are matched by position: the time limit goes first, then the argument.
Value VelDriveStarter::execute_with_timeout(int timeout, const Value& arg) {
    return xml_rpc_call("ExecuteWithTimeout", {Value(timeout), arg});
}
Value VelDriveStarter::update(int timeout) {
    return xml_rpc_call("Update", {Value(timeout)});
}
Value VelDriveStarter::start_session(const Value& arg) {
    return xml_rpc_call("StartSession", {arg});
}
Value VelDriveStarter::end_session(const Value& arg) {
    return xml_rpc_call("EndSession", {arg});
}
Value VelDriveStarter::capture_image(const Value& arg) {
    return xml_rpc_call("CaptureImage", {arg});
}
Value VelDriveStarter::get_screen(const Value& arg) {
    return xml_rpc_call("GetScreen", {arg});
}
Value VelDriveStarter::quit(const Value& arg) {
    return xml_rpc_call("Quit", {arg});
}

void VelDriveStarter::forceCloseSession(const Value& arg) {
    // Stays "" unless arg is a struct with a "path" member. {"path": "sut1"} ends the session of
    // "sut1", while the plain string "sut1" ends the one of "".
    Value path(std::string{});
    if (arg.is<Struct>())
        if (const auto* member = xmlrpc::find_member(arg.as<Struct>(), "path")) path = *member;
    try {
        end_session(path);
    } catch (const std::exception&) {
        // xml_rpc_call has already logged the cause as an error, so one debug line naming the path
        // is enough.
        root_log().debug("Failed to close session for {}", value_text(path));
    }
}

std::pair<std::string, Struct> VelDriveStarter::send(const std::string& cmd, const Value& arg) {
    auto& logger = root_log();
    CommandResult result;
    try {
        logger.info("Executing on XQT: {}({})", cmd, value_text(arg));
        // An unknown name is not treated as an exception: it is logged, and the default-made
        // result is returned instead of a failure record.
        if (const auto command = find_drive_command(cmd))
            result = command(*this, arg);
        else
            logger.error("Command {} not recognised", cmd);
    } catch (const std::exception& e) {
        log::log_failure(logger, spdlog::level::err,
                         fmt::format("Call to XQT failed: {}", e.what()), e);
        return {failure_text(e.what()), failure_record(e.what())};
    } catch (...) {
        // Reached by thrown objects that do not derive from std::exception and so carry no message
        // to pass on.
        const std::string message = "unknown failure";
        logger.error("Call to XQT failed: {}", message);
        return {failure_text(message), failure_record(message)};
    }
    // Must run before the return below, which moves the record out of result.
    if (result.log_output)
        if (const auto* output = xmlrpc::find_member(result.record, "Output"))
            logger.info("{}", value_text(*output));
    return {std::move(result.text), std::move(result.record)};
}

std::string VelDriveStarter::stringFromResponse(const Struct& response) {
    return result_text(response);
}

std::string VelDriveStarter::filterVelmoraFunctionalOutput(const std::string& text) {
    return filtered_tool_output(text);
}

}  // namespace velmora::drive
