#include "drive/vel_drive_starter.h"

#include "common/utf8.h"
#include "common/log.h"
#include "drive/process_table.h"
#include "drive/xmlrpc_client.h"
#include "drive/xmlrpc_codec.h"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace velmora::drive {

namespace fs = std::filesystem;
using xmlrpc::Array;
using xmlrpc::Binary;
using xmlrpc::Struct;
using xmlrpc::Value;

// State shared with the launch thread, which may outlive the bridge.
struct VelDriveStarter::Shared {
    mutable std::mutex mutex;
    std::vector<std::string> command;
    bool token_missing = false;
    bool cloud_flag_added = false;
    std::optional<int> process;
    bool launching = false;
};

namespace {

constexpr const char* TOKEN_OPTION = "-qra-auth-token";

spdlog::logger& root_log() { return *log::root(); }

std::string strip(std::string_view s) {
    const auto ws = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(ws) - first + 1));
}

// A text quoted the way the tool's own scripting side shows texts inside lists and maps.
std::string repr_text(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == quote || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += ch;
        }
    }
    out += quote;
    return out;
}

std::string value_text(const Value& value, bool nested) {
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, xmlrpc::Nil>) {
                return "None";
            } else if constexpr (std::is_same_v<T, std::string>) {
                return nested ? repr_text(v) : v;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return std::to_string(v);
            } else if constexpr (std::is_same_v<T, double>) {
                return xmlrpc::real_text(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "True" : "False";
            } else if constexpr (std::is_same_v<T, xmlrpc::DateTime>) {
                return v.text;
            } else if constexpr (std::is_same_v<T, Binary>) {
                return nested ? fmt::format("<binary {} bytes>", v.bytes.size())
                              : utf8::to_valid(v.bytes);
            } else if constexpr (std::is_same_v<T, Array>) {
                std::string out = "[";
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (i) out += ", ";
                    out += value_text(v[i], true);
                }
                return out + "]";
            } else {
                std::string out = "{";
                bool first = true;
                for (const auto& [key, member] : v) {
                    if (!first) out += ", ";
                    first = false;
                    out += repr_text(key) + ": " + value_text(member, true);
                }
                return out + "}";
            }
        },
        value.variant());
}

bool is_angle_bracket(char c) { return c == '<' || c == '>'; }

std::string without_angle_brackets(std::string text) {
    std::erase_if(text, is_angle_bracket);
    return text;
}

std::string display_text(const std::vector<std::string>& command) {
    std::string line = "Starting Velmora Functional with command: \"";
    for (std::size_t i = 0; i < command.size(); ++i) {
        // The token never reaches the log.
        if (i > 0 && command[i - 1] == TOKEN_OPTION) continue;
        line += " " + command[i];
    }
    return line + "\"";
}

#if !defined(_WIN32)

struct Spawned {
    int pid;
    int output_fd;
};

// Starts the launch list without a shell: stdin from /dev/null, stdout and stderr into one
// pipe whose read end is returned.
Spawned spawn_merged(const std::vector<std::string>& command) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot create the output pipe");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

    // The agent may block or handle signals for its own shutdown; the tool starts clean.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::system_error(rc, std::generic_category(), "cannot start " + command.front());
    }
    return {static_cast<int>(pid), fds[0]};
}

// Reads the tool's output until it ends, logging each line: CR, LF and CRLF all end a line.
void pipe_output_to_log(int fd, spdlog::logger& xqt) {
    std::string pending;
    bool after_cr = false;
    const auto emit = [&] {
        xqt.debug("{}", strip(utf8::to_valid(pending)));
        pending.clear();
    };
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (after_cr && c == '\n') {
                after_cr = false;
                continue;
            }
            after_cr = false;
            if (c == '\n' || c == '\r') {
                emit();
                after_cr = c == '\r';
            } else {
                pending += c;
            }
        }
    }
    if (!pending.empty()) emit();
}

void wait_for_exit(int pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

#endif

// The launch thread's work; touches only the shared state so that the bridge may go first.
void run_launch(const std::shared_ptr<VelDriveStarter::Shared>& shared) {
    std::vector<std::string> command;
    bool token_missing = false;
    {
        std::lock_guard lock(shared->mutex);
        command = shared->command;
        token_missing = shared->token_missing;
    }
    auto xqt = log::named(log::XQT_LOGGER);
    root_log().info("{}", display_text(command));
#if !defined(_WIN32)
    Spawned spawned{};
    try {
        if (token_missing)
            throw std::runtime_error("no access token to pass with " + std::string(TOKEN_OPTION));
        spawned = spawn_merged(command);
    } catch (const std::exception& e) {
        log::log_failure(root_log(), spdlog::level::err, "Unable to start XQT", e);
        std::lock_guard lock(shared->mutex);
        shared->launching = false;
        return;
    }
    {
        std::lock_guard lock(shared->mutex);
        shared->process = spawned.pid;
        shared->launching = false;
    }
    pipe_output_to_log(spawned.output_fd, *xqt);
    ::close(spawned.output_fd);
    wait_for_exit(spawned.pid);
#else
    // Windows launch (CreateProcess with a hidden console) is not built here.
    log::log_failure(root_log(), spdlog::level::err, "Unable to start XQT",
                     std::runtime_error("launching is not supported on this platform"));
    std::lock_guard lock(shared->mutex);
    shared->launching = false;
#endif
}

const Value& required_member(const Value& arg, std::string_view key) {
    if (!arg.is<Struct>())
        throw std::runtime_error(fmt::format("expected a struct with '{}', got {}", key,
                                             value_text(arg, true)));
    const auto* member = xmlrpc::find_member(arg.as<Struct>(), key);
    if (!member) throw std::runtime_error(fmt::format("missing member '{}'", key));
    return *member;
}

Value path_or_empty(const Value& arg) {
    if (arg.is<Struct>())
        if (const auto* path = xmlrpc::find_member(arg.as<Struct>(), "path")) return *path;
    return Value(std::string());
}

Struct as_record(const Value& answer) {
    if (!answer.is<Struct>())
        throw std::runtime_error("answer is not a struct: " + value_text(answer, true));
    return answer.as<Struct>();
}

// Names of the systems under test that the connection-info script reports as connected.
std::vector<std::string> connected_systems(const Value& answer) {
    const Value* list = nullptr;
    if (answer.is<Struct>())
        if (const auto* result = xmlrpc::find_member(answer.as<Struct>(), "Result");
            result && result->is<Struct>())
            list = xmlrpc::find_member(result->as<Struct>(), "ReturnValue");
    if (!list || !list->is<Array>())
        throw std::runtime_error("no connection list in the answer: " + value_text(answer, true));
    std::vector<std::string> names;
    for (const auto& entry : list->as<Array>()) {
        if (!entry.is<Struct>()) continue;
        const auto* status = xmlrpc::find_member(entry.as<Struct>(), "Status");
        if (!status || !status->is<std::string>() || status->as<std::string>() != "Connected")
            continue;
        names.push_back(value_text(required_member(entry, "Name"), false));
    }
    return names;
}

// Opens the tool session of arg's "path" and finds the one connected system. With none or
// several, the session is ended again and there is nothing to work on.
std::optional<std::string> single_connected_system(VelDriveStarter& drive, const Value& arg,
                                                   const Value& path) {
    drive.forceCloseSession(arg);
    drive.start_session(path);
    auto hosts = connected_systems(drive.execute(Value(VelDriveStarter::CONNECTION_INFO_SCRIPT)));
    if (hosts.size() == 1) return std::move(hosts.front());
    drive.end_session(path);
    return std::nullopt;
}

// The record of a "GetScreen" on one system.
Struct screen_record(std::string output, const std::string& host, Value data, std::int64_t width,
                     std::int64_t height) {
    return Struct{{"Output", Value(std::move(output))},
                  {"Result", Value(Struct{{"sutName", Value(host)},
                                          {"data", std::move(data)},
                                          {"width", Value(width)},
                                          {"height", Value(height)}})}};
}

// The platform's normalised form of a path the server sent with either separator.
std::string normalised_path(std::string text) {
    for (auto& c : text)
        if (c == '\\') c = '/';
    std::string out = fs::path(text).lexically_normal().make_preferred().string();
    while (out.size() > 1 && (out.back() == '/' || out.back() == fs::path::preferred_separator) &&
           fs::path(out).relative_path() != fs::path())
        out.pop_back();
    return out.empty() ? "." : out;
}

}  // namespace

VelDriveStarter::VelDriveStarter(std::string driveExec, int port, bool xqtgui, std::string uuid,
                                 std::string server, bool ssl, std::optional<std::string> token,
                                 bool cleanxqt, bool debug, bool startxqt,
                                 std::vector<std::string> extraXqtArgs)
    : shared_(std::make_shared<Shared>()),
      cleanxqt_(cleanxqt),
      startxqt_(startxqt),
      proxy_(std::make_unique<xmlrpc::Client>("127.0.0.1", port, XMLRPC_TIMEOUT)) {
    auto& cmd = shared_->command;
    cmd = {std::move(driveExec),
           "-driveport",
           std::to_string(port),
           "-qra-base-url",
           fmt::format("{}://{}", ssl ? "https" : "http", server),
           "-qra-broker-url",
           fmt::format("{}://{}/mq/fedrive", ssl ? "wss" : "ws", server),
           "-qra-work-queue",
           fmt::format("/amq/queue/fedrive.{}", uuid),
           TOKEN_OPTION,
           token.value_or(""),
           "-BonjourDiscoveryEnabled",
           "0"};
    if (xqtgui) cmd.insert(cmd.end(), {"-runGUI", "Yes"});
    cmd.insert(cmd.end(), {"-RedirectOutputToFile", "Yes"});
    if (debug) cmd.insert(cmd.end(), {"-drivelogging", "1"});
    for (auto& extra : extraXqtArgs) cmd.push_back(std::move(extra));
    shared_->token_missing = !token.has_value();
}

// The launch thread holds its own reference to the shared state and is detached, so neither
// it nor the tool keeps the program from ending.
VelDriveStarter::~VelDriveStarter() = default;

std::vector<std::string> VelDriveStarter::velDriveCommand() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->command;
}

std::string VelDriveStarter::display_xqt_command() const { return display_text(velDriveCommand()); }

std::optional<int> VelDriveStarter::velDriveProcess() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->process;
}

bool VelDriveStarter::launch_under_way() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->launching;
}

void VelDriveStarter::init_ed() {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->process || shared_->launching) return;
    }
    if (cleanxqt_) removeZombieXqtProcesses();
    if (cloud_sut_enabled) {
        std::lock_guard lock(shared_->mutex);
        // Once only: a retried launch must not carry the flag twice.
        if (!shared_->cloud_flag_added) {
            shared_->command.insert(shared_->command.end(), {"-CloudSutEnabled", "Yes"});
            shared_->cloud_flag_added = true;
        }
    }
    if (!startxqt_) return;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->launching = true;
    }
    try {
        std::thread([shared = shared_] { run_launch(shared); }).detach();
    } catch (...) {
        std::lock_guard lock(shared_->mutex);
        shared_->launching = false;
        throw;
    }
}

void VelDriveStarter::start_xqt() { run_launch(shared_); }

std::vector<std::pair<int, std::string>> VelDriveStarter::getXqtZombies() {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& entry :
         process_table::find_by_name({"zelvic.exe", "gdnc.exe", "gpbs.exe", "adb.exe"}))
        out.emplace_back(entry.pid, entry.name);
    return out;
}

void VelDriveStarter::removeZombieXqtProcesses() {
    const auto zombies = getXqtZombies();
    if (zombies.empty()) return;
    std::string names = "[";
    for (std::size_t i = 0; i < zombies.size(); ++i) {
        if (i) names += ", ";
        names += repr_text(zombies[i].second);
    }
    names += "]";
    root_log().info(
        "The following processes may be left over from a previous xQT run and will be cleaned:");
    root_log().info("    {}", names);
    for (const auto& [pid, name] : zombies) {
        // A process that ended meanwhile is skipped; any other failure propagates.
        process_table::kill_outright(pid);
    }
}

void VelDriveStarter::killVelDrive() {
    try {
        const auto pid = velDriveProcess();
        if (!pid) throw std::runtime_error("Velmora Functional was not launched by this agent");
        killChildProcesses(*pid);
    } catch (const std::exception& e) {
        log::log_failure(root_log(), spdlog::level::err,
                         "Failure during ending of Velmora Functional processes", e);
    }
}

void VelDriveStarter::killChildProcesses(int parentPid, int sig) {
    root_log().info("Killing Children of process {}", parentPid);
    if (!process_table::exists(parentPid)) {
        root_log().info("No such process {}", parentPid);
        return;
    }
    for (int pid : process_table::descendants(parentPid)) {
        root_log().debug("Killing Child process {}", pid);
        bool sent = false;
        try {
#if !defined(_WIN32)
            process_table::send_signal(pid, SIGKILL);
#endif
            sent = process_table::send_signal(pid, sig) == process_table::SignalResult::Sent;
        } catch (const std::exception&) {
            sent = false;
        }
        if (sent)
            root_log().debug("Killed Child process {}", pid);
        else
            root_log().debug("Failed to kill process {}", pid);
    }
}

void VelDriveStarter::close() {
    root_log().info("Quitting Velmora Functional");
    try {
        const auto answer = quit(Value(std::string()));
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
        if (logger.should_log(spdlog::level::debug))
            logger.debug("Received from XQT:\n{}", xmlrpc::render_response(answer));
        return answer;
    } catch (const xmlrpc::Fault& fault) {
        log::log_failure(logger, spdlog::level::err,
                         fmt::format("XMLRPC Fault error:\n{}", xmlrpc::render_fault(fault)), fault);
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
        throw;
    }
}

Value VelDriveStarter::execute(const Value& arg) { return xml_rpc_call("execute", {arg}); }
Value VelDriveStarter::execute_with_timeout(int timeout, const Value& arg) {
    return xml_rpc_call("ExecuteWithTimeout", {Value(timeout), arg});
}
Value VelDriveStarter::update(int timeout) { return xml_rpc_call("Update", {Value(timeout)}); }
Value VelDriveStarter::start_session(const Value& arg) {
    return xml_rpc_call("StartSession", {arg});
}
Value VelDriveStarter::end_session(const Value& arg) { return xml_rpc_call("EndSession", {arg}); }
Value VelDriveStarter::capture_image(const Value& arg) {
    return xml_rpc_call("CaptureImage", {arg});
}
Value VelDriveStarter::get_screen(const Value& arg) { return xml_rpc_call("GetScreen", {arg}); }
Value VelDriveStarter::quit(const Value& arg) { return xml_rpc_call("Quit", {arg}); }

void VelDriveStarter::forceCloseSession(const Value& arg) {
    const auto path = path_or_empty(arg);
    try {
        end_session(path);
    } catch (const std::exception&) {
        root_log().debug("Failed to close session for {}", value_text(path, false));
    }
}

std::pair<std::string, Struct> VelDriveStarter::send(const std::string& cmd, const Value& arg) {
    auto& logger = root_log();
    std::string text;
    Struct record;
    try {
        logger.info("Executing on XQT: {}({})", cmd, value_text(arg, false));
        if (cmd == "execute") {
            record = as_record(execute(arg));
            text = stringFromResponse(record);
        } else if (cmd == "script") {
            forceCloseSession(arg);
            start_session(path_or_empty(arg));
            record = as_record(execute(required_member(arg, "script")));
            text = stringFromResponse(record);
            forceCloseSession(arg);
        } else if (cmd == "ExecuteWithTimeout") {
            record = as_record(execute_with_timeout(defaultTimeout, arg));
            text = stringFromResponse(record);
        } else if (cmd == "Update") {
            record = as_record(update(defaultTimeout));
            text = stringFromResponse(record);
        } else if (cmd == "CaptureImage") {
            const auto& path = required_member(arg, "path");
            logger.debug("Capture Image for path={}", value_text(path, false));
            if (const auto host = single_connected_system(*this, arg, path)) {
                execute(Value(fmt::format("connect \"{}\"", *host)));
                Struct request = arg.as<Struct>();
                if (!xmlrpc::find_member(request, "imageName"))
                    request.emplace_back(
                        "imageName",
                        Value(boost::uuids::to_string(boost::uuids::random_generator()()) +
                              ".png"));
                const auto image_name = *xmlrpc::find_member(request, "imageName");
                const auto answer = capture_image(Value(request));
                end_session(path);
                Struct capture_record{
                    {"Output",
                     Value(fmt::format("Image captured {}.", value_text(image_name, false)))},
                    {"Result", answer}};
                return {value_text(answer, false), std::move(capture_record)};
            }
        } else if (cmd == "GetScreen") {
            const auto& path = required_member(arg, "path");
            logger.debug("GetScreen path={}", value_text(path, false));
            if (const auto host = single_connected_system(*this, arg, path)) {
                logger.debug("Hosts={}", *host);
                execute(Value(fmt::format("connect \"{}\"", *host)));
                const auto answer = get_screen(arg);
                end_session(path);
                try {
                    const auto& first = answer.as<Array>().at(0);
                    const auto& data = required_member(first, "data").as<Binary>();
                    const auto& rectangle = required_member(first, "rectangle").as<Array>();
                    const auto width = whole_number(rectangle.at(2));
                    const auto height = whole_number(rectangle.at(3));
                    return {value_text(answer, false),
                            screen_record(fmt::format("SUT {} screen captured.", *host), *host,
                                          Value(data), width, height)};
                } catch (const std::exception& e) {
                    logger.error("Error receiving data: {}, {}", value_text(answer, false),
                                 e.what());
                    return {value_text(answer, false),
                            screen_record("Error capturing image", *host,
                                          Value(std::string()), 0, 0)};
                }
            }
        } else if (cmd == "StartSession") {
            if (!arg.is<std::string>())
                throw std::runtime_error("StartSession needs a path, got " +
                                         value_text(arg, true));
            const auto path = normalised_path(arg.as<std::string>());
            std::error_code ec;
            if (!fs::exists(fs::path(path), ec))
                throw std::runtime_error(
                    fmt::format("Unable to StartSession: path {} does not exist", path));
            text = value_text(start_session(Value(path)), false);
        } else if (cmd == "EndSession") {
            text = value_text(end_session(Value(std::string())), false);
        } else {
            logger.error("Command {} not recognised", cmd);
        }
    } catch (const std::exception& e) {
        log::log_failure(logger, spdlog::level::err, fmt::format("Call to XQT failed: {}", e.what()),
                         e);
        return {failureText(e.what()), failureRecord(e.what())};
    } catch (...) {
        const std::string message = "unknown failure";
        logger.error("Call to XQT failed: {}", message);
        return {failureText(message), failureRecord(message)};
    }
    if (const auto* output = xmlrpc::find_member(record, "Output"))
        logger.info("{}", value_text(*output, false));
    return {std::move(text), std::move(record)};
}

std::string VelDriveStarter::valueText(const Value& value) { return value_text(value, false); }

std::string VelDriveStarter::stringFromResponse(const Struct& response) {
    std::string out;
    for (const auto& [key, value] : response) {
        if (key == "Output" && value.is<std::string>()) {
            out += key + "=" + filterVelmoraFunctionalOutput(value.as<std::string>()) + ", ";
        } else if (key == "Result" && value.is<Struct>()) {
            out += key + "=";
            for (const auto& [inner_key, inner] : value.as<Struct>())
                out += inner_key + "=" + value_text(inner, false) + ", ";
        } else {
            out += key + "=" + value_text(value, false) + ", ";
        }
    }
    return out;
}

std::string VelDriveStarter::filterVelmoraFunctionalOutput(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool first = true;
    std::string_view rest = text;
    for (;;) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        // Echo lines; a CR inside a line does not begin a new one.
        if (!line.starts_with(">>>") && !line.starts_with("<<<")) {
            if (!first) out += '\n';
            first = false;
            std::copy_if(line.begin(), line.end(), std::back_inserter(out),
                         [](char c) { return !is_angle_bracket(c); });
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return out;
}

std::string VelDriveStarter::failureText(const std::string& message) {
    return "Status=Failure, Errors=1.0, Successes=0.0, faultString=" +
           without_angle_brackets(message);
}

Struct VelDriveStarter::failureRecord(const std::string& message) {
    const auto cleaned = without_angle_brackets(message);
    return Struct{{"Output", Value(cleaned)},
                  {"Result", Value(Struct{{"Status", Value("Failure")},
                                          {"Errors", Value("1.0")},
                                          {"Successes", Value("0.0")},
                                          {"faultString", Value(cleaned)}})}};
}

}  // namespace velmora::drive
