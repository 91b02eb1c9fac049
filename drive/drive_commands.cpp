/*
 * Maps a command name to a function that drives the tool and packs the answer into a
 * CommandResult. The functions take their input from an XML-RPC value and check its shape as they
 * go, so a malformed argument surfaces as an exception. Image capture and screen reading share one
 * path: open a session, require exactly one connected system, do the work, end the session. The
 * functions keep no state of their own; what lasts between commands lives in the VelDriveStarter
 * passed to each call.
 */
#include "drive/drive_commands.h"

#include "common/log.h"
#include "drive/result_text.h"
#include "drive/vel_drive_starter.h"

#include <fmt/format.h>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora::drive {

namespace {

namespace fs = std::filesystem;
using xmlrpc::Array;
using xmlrpc::Binary;
using xmlrpc::Struct;
using xmlrpc::Value;

// The returned reference points into arg, so arg must outlive it. A non-struct and a missing key
// throw with different messages.
const Value& required_member(const Value& arg, std::string_view key) {
    if (!arg.is<Struct>())
        throw std::invalid_argument(
            fmt::format("expected a struct with '{}', got {}", key, nested_value_text(arg)));
    const auto* member = xmlrpc::find_member(arg.as<Struct>(), key);
    if (!member) throw std::invalid_argument(fmt::format("missing member '{}'", key));
    return *member;
}

// Unlike required_member, this tolerates a missing "path" or an argument that is no struct and
// falls back to an empty text.
Value path_or_empty(const Value& arg) {
    if (arg.is<Struct>())
        if (const auto* path = xmlrpc::find_member(arg.as<Struct>(), "path")) return *path;
    return Value(std::string());
}

Struct as_record(const Value& answer) {
    if (!answer.is<Struct>())
        throw std::runtime_error("the tool's answer is not a struct: " + nested_value_text(answer));
    return answer.as<Struct>();
}

// The text is computed while the record is still whole, because the record is moved into the
// result afterwards. log_output keeps its default of true.
CommandResult from_record(const Value& answer) {
    auto record = as_record(answer);
    auto text = result_text(record);
    return {std::move(text), std::move(record)};
}

// Names of the systems under test that the connection-info script reports as connected.
std::vector<std::string> connected_systems(const Value& answer) {
    // Stays null unless the answer has the nested form Result, then ReturnValue; each missing
    // level ends in the same exception below.
    const Value* list = nullptr;
    if (answer.is<Struct>())
        if (const auto* result = xmlrpc::find_member(answer.as<Struct>(), "Result");
            result && result->is<Struct>())
            list = xmlrpc::find_member(result->as<Struct>(), "ReturnValue");
    if (!list || !list->is<Array>())
        throw std::runtime_error("no connection list in the tool's answer: " +
                                 nested_value_text(answer));
    std::vector<std::string> names;
    for (const auto& entry : list->as<Array>()) {
        if (!entry.is<Struct>()) continue;
        const auto* status = xmlrpc::find_member(entry.as<Struct>(), "Status");
        // The comparison is exact and case-sensitive. An entry without a text status counts as not
        // connected, but a connected entry without a "Name" throws.
        if (!status || !status->is<std::string>() || status->as<std::string>() != "Connected")
            continue;
        names.push_back(value_text(required_member(entry, "Name")));
    }
    return names;
}

// Opens the tool session of arg's "path" and connects to the one connected system, whose name
// it returns. With none or several, the session is ended again and there is nothing to work on.
std::optional<std::string> on_single_connected_system(VelDriveStarter& drive, const Value& arg,
                                                      const Value& path, bool log_host) {
    drive.forceCloseSession(arg);
    drive.start_session(path);
    auto hosts = connected_systems(drive.execute(Value(VelDriveStarter::CONNECTION_INFO_SCRIPT)));
    // An empty return means the session has already been ended; with a name returned it is still
    // open, and the caller must end it.
    if (hosts.size() != 1) {
        drive.end_session(path);
        return std::nullopt;
    }
    if (log_host) log::root()->debug("Hosts={}", hosts.front());
    drive.execute(Value(fmt::format("connect \"{}\"", hosts.front())));
    return std::move(hosts.front());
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
    // For example, "a\b\..\c\" becomes "a/b/../c/" above, then "a/c/" here on a POSIX system, and
    // the loop below cuts it to "a/c".
    std::string out = fs::path(text).lexically_normal().make_preferred().string();
    // The relative_path test stops the loop at a bare root such as "C:/" on Windows, where
    // dropping the separator would change the meaning.
    while (out.size() > 1 && (out.back() == '/' || out.back() == fs::path::preferred_separator) &&
           fs::path(out).relative_path() != fs::path())
        out.pop_back();
    return out.empty() ? "." : out;
}

CommandResult run_execute(VelDriveStarter& drive, const Value& arg) {
    return from_record(drive.execute(arg));
}

// The session is opened for "path" if there is one, while a missing "script" throws. The result is
// built before the closing call, so it holds the script's own answer.
CommandResult run_script(VelDriveStarter& drive, const Value& arg) {
    drive.forceCloseSession(arg);
    drive.start_session(path_or_empty(arg));
    auto result = from_record(drive.execute(required_member(arg, "script")));
    drive.forceCloseSession(arg);
    return result;
}

CommandResult run_execute_with_timeout(VelDriveStarter& drive, const Value& arg) {
    return from_record(drive.execute_with_timeout(drive.defaultTimeout, arg));
}

// The argument is ignored; the parameter is there to fit the DriveCommand signature.
CommandResult run_update(VelDriveStarter& drive, const Value&) {
    return from_record(drive.update(drive.defaultTimeout));
}

CommandResult run_capture_image(VelDriveStarter& drive, const Value& arg) {
    const auto& path = required_member(arg, "path");
    log::root()->debug("Capture Image for path={}", value_text(path));
    const auto host = on_single_connected_system(drive, arg, path, false);
    if (!host) return {};
    // A copy, since arg is const and a generated image name may have to be added.
    Struct request = arg.as<Struct>();
    if (!xmlrpc::find_member(request, "imageName"))
        request.emplace_back(
            "imageName",
            Value(boost::uuids::to_string(boost::uuids::random_generator()()) + ".png"));
    // Looked up again after the possible insertion, so it cannot be null and covers both a given
    // and a generated name.
    const auto image_name = *xmlrpc::find_member(request, "imageName");
    const auto answer = drive.capture_image(Value(request));
    drive.end_session(path);
    return {value_text(answer),
            Struct{{"Output", Value(fmt::format("Image captured {}.", value_text(image_name)))},
                   {"Result", answer}},
            false};
}

CommandResult run_get_screen(VelDriveStarter& drive, const Value& arg) {
    const auto& path = required_member(arg, "path");
    log::root()->debug("GetScreen path={}", value_text(path));
    const auto host = on_single_connected_system(drive, arg, path, true);
    if (!host) return {};
    const auto answer = drive.get_screen(arg);
    drive.end_session(path);
    // Only the unpacking is guarded: a malformed answer still yields a record, with empty data and
    // size 0 by 0, whereas a failure of the tool calls above reaches the caller.
    try {
        const auto& first = answer.as<Array>().at(0);
        const auto& data = required_member(first, "data").as<Binary>();
        const auto& rectangle = required_member(first, "rectangle").as<Array>();
        // Elements 2 and 3 of the rectangle are the size: [0, 0, 1024, 768] gives width 1024 and
        // height 768. A shorter list throws and lands in the handler below.
        const auto width = whole_number(rectangle.at(2));
        const auto height = whole_number(rectangle.at(3));
        return {value_text(answer),
                screen_record(fmt::format("SUT {} screen captured.", *host), *host, Value(data),
                              width, height),
                false};
    } catch (const std::exception& e) {
        log::root()->error("Error receiving data: {}, {}", value_text(answer), e.what());
        return {value_text(answer),
                screen_record("Error capturing image", *host, Value(std::string()), 0, 0), false};
    }
}

CommandResult run_start_session(VelDriveStarter& drive, const Value& arg) {
    if (!arg.is<std::string>())
        throw std::invalid_argument("StartSession needs a path, got " + nested_value_text(arg));
    const auto path = normalised_path(arg.as<std::string>());
    // With the error code, a path that cannot be examined gives false instead of a filesystem
    // exception, and so ends in the same message as a missing one.
    std::error_code ec;
    if (!fs::exists(fs::path(path), ec))
        throw std::runtime_error(
            fmt::format("Unable to StartSession: path {} does not exist", path));
    return {value_text(drive.start_session(Value(path))), {}};
}

CommandResult run_end_session(VelDriveStarter& drive, const Value&) {
    return {value_text(drive.end_session(Value(std::string()))), {}};
}

struct NamedCommand {
    std::string_view name;
    DriveCommand run;
};

// Names are matched exactly, so "execute" is found but "Execute" is not. A new command needs only
// its function and a row here.
constexpr NamedCommand COMMANDS[] = {
    {"execute", run_execute},
    {"script", run_script},
    {"ExecuteWithTimeout", run_execute_with_timeout},
    {"Update", run_update},
    {"CaptureImage", run_capture_image},
    {"GetScreen", run_get_screen},
    {"StartSession", run_start_session},
    {"EndSession", run_end_session},
};

}  // namespace

DriveCommand find_drive_command(std::string_view cmd) {
    for (const auto& command : COMMANDS)
        if (command.name == cmd) return command.run;
    // The caller must test for this before calling through the pointer.
    return nullptr;
}

}  // namespace velmora::drive
