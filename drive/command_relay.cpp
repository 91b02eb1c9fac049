/*
 * Carries one command message to the drive and turns the answer into a JSON reply. relayCommand
 * chooses the path by the command name: script text, a script file read on this side, or another
 * command with its argument converted to an XML-RPC value. Each send gives back a text and a
 * record, and the command decides which of them the reply carries and in what encoding. Bad input
 * throws to the caller, while a record that JSON cannot carry is logged and replaced by a failure
 * record.
 */
#include "drive/command_relay.h"

#include "common/base64.h"
#include "common/file_io.h"
#include "common/log.h"
#include "drive/png_writer.h"
#include "drive/result_text.h"
#include "drive/vel_drive_starter.h"
#include "drive/xmlrpc_json.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace velmora::drive {
namespace {

void log_reply_failure(const std::string& cmd, const std::exception& e) {
    log::log_failure(*log::root(), spdlog::level::err,
                     "Unable to write the answer to " + cmd + " into the reply", e);
}

std::int64_t screen_size(const xmlrpc::Struct& screen, const char* name) {
    const xmlrpc::Value* v = xmlrpc::find_member(screen, name);
    if (!v) throw std::invalid_argument(std::string("screen record has no \"") + name + "\"");
    return whole_number(*v);
}

// The record as the reply carries it: cleaned, then base64url JSON. A record that JSON cannot
// carry (a dateTime inside an array, base64 bytes) is answered with the failure record instead,
// so that the server still hears back; `failed`, when given, tells the caller so.
std::string encoded_record(const std::string& cmd, xmlrpc::Struct& record, bool* failed = nullptr) {
    // Cleaning changes the caller's record in place, and must come before the conversion, which
    // cannot take every value as it arrives.
    try {
        cleanDictForJSON(record);
        return record_as_base64_json(record);
    } catch (const std::exception& e) {
        log_reply_failure(cmd, e);
        if (failed) *failed = true;
        return record_as_base64_json(failure_record(e.what()));
    }
}

}  // namespace

CommandRelay::CommandRelay(VelDriveStarter& drive) : drive_(drive) {}

CommandRelay::CommandRelay(VelDriveStarter& drive, ImageHandling::Clock clock)
    : drive_(drive), images_(std::move(clock)) {}

std::optional<Json> CommandRelay::relayCommand(const Json& message, const Json& ident) {
    const auto logger = log::root();
    const std::string cmd = json_value_text(message.at("cmd"));
    const auto deferred = message.find("deferred");
    const bool has_deferred = deferred != message.end();

    // The reply forms that carry "deferred" put it first; the others end with the ident.
    const auto reply = [&](const char* key, Json value) {
        Json out = Json::object();
        if (has_deferred) {
            out["deferred"] = *deferred;
            out["velDriveMsgIdent"] = ident;
            out[key] = std::move(value);
        } else {
            out[key] = std::move(value);
            out["velDriveMsgIdent"] = ident;
        }
        return out;
    };

    // This path and the next return before the "Performing CMD" line, so that line does not log
    // them.
    if (cmd == "script") {
        auto [text, record] = drive_.send("script", json_to_xmlrpc(message.at("arg")));
        return reply("result", encoded_record(cmd, record));
    }

    const auto arg_it = message.find("arg");
    // A "scriptFile" whose argument has no "path" is not handled here; it goes on below and is
    // sent under its own name.
    if (cmd == "scriptFile" && arg_it != message.end() && arg_it->is_object() &&
        arg_it->contains("path")) {
        const Json& folder = arg_it->at("path");
        const Json& fileName = arg_it->at("scriptFile");
        if (!folder.is_string() || !fileName.is_string())
            throw std::invalid_argument("scriptFile needs a folder and a file name: " +
                                        arg_it->dump());
        const std::string script =
            read_script_file(folder.get<std::string>(), fileName.get<std::string>());
        // The drive gets the file's text as a "script" command, with the folder as its path.
        // Unlike "script", the reply then carries the plain text and leaves the record out.
        auto [text, record] = drive_.send(
            "script", xmlrpc::Struct{{"path", folder.get<std::string>()}, {"script", script}});
        return reply("result", text);
    }

    logger->info("Performing CMD {}", cmd);
    const Json& arg = message.at("arg");
    xmlrpc::Value drive_arg;
    if (cmd == "ExecuteWithTimeout") {
        if (!arg.is_string())
            throw std::invalid_argument("ExecuteWithTimeout argument is not base64 text");
        const auto& encoded = arg.get_ref<const std::string&>();
        // The cast matters where char is signed: there 0xC3 would be negative and never reach
        // 0x80. The check comes first, so the lenient decoder sees ASCII only.
        for (const char c : encoded) {
            if (static_cast<unsigned char>(c) >= 0x80)
                throw Base64Error("base64 text may only hold ASCII characters");
        }
        drive_arg = xmlrpc::Binary{base64_decode_lenient(encoded)};
    } else {
        drive_arg = json_to_xmlrpc(arg);
    }

    images_.sessionLocationSetup(message);
    auto [text, record] = drive_.send(cmd, drive_arg);

    // A record without usable screen data throws out of relayCommand here; no failure record takes
    // its place.
    if (cmd == "GetScreen") return reply("sutscreen", base64_encode(sutScreenSave(record)));
    if (cmd == "CaptureImage") {
        Json result;
        // This record goes out as a JSON value, neither passed through cleanDictForJSON nor base64
        // encoded.
        try {
            result = xmlrpc_to_json(record);
        } catch (const std::exception& e) {
            log_reply_failure(cmd, e);
            result = xmlrpc_to_json(failure_record(e.what()));
        }
        return reply("result", std::move(result));
    }

    Json images = images_.imageFileProcess(record);
    // Both replacements work on copies that are taken over only once the two have succeeded. If
    // the second throws, text and record both keep their old names instead of disagreeing, and the
    // reply is still sent.
    try {
        std::string new_text = images_.replaceImageFileNames(images, text);
        xmlrpc::Struct new_record = record;
        images_.replaceImageFileNamesDict(images, new_record);
        text = std::move(new_text);
        record = std::move(new_record);
    } catch (const std::exception& e) {
        log::log_failure(*logger, spdlog::level::err, "Failed to replace images", e);
    }

    // From here text only decides the form of the reply; "msg" holds the encoded record, not the
    // text.
    if (!text.empty()) {
        bool failed = false;
        std::string msg = encoded_record(cmd, record, &failed);
        // The failure record names no image.
        if (failed) images = Json::object();
        // Never "deferred" here: the server matches these replies by their ident alone.
        Json out = Json::object();
        out["msg"] = std::move(msg);
        out["velDriveMsgIdent"] = ident;
        out["images"] = std::move(images);
        return out;
    }
    // With an empty text the record and the images are left out of the reply.
    return reply("msg", has_deferred ? "" : "No data here");
}

// Turns "RunDate" values that are not strings into text, at any depth of nested structs:
// {"Result": {"RunDate": date}} is reached, a struct inside an array is not. A "RunDate" that is
// itself a struct is walked into, not converted.
void cleanDictForJSON(xmlrpc::Struct& record) {
    for (auto& [key, value] : record) {
        if (value.is<xmlrpc::Struct>()) {
            cleanDictForJSON(value.as<xmlrpc::Struct>());
        } else if (key == "RunDate" && !value.is<std::string>()) {
            value = value_text(value);
        }
    }
}

// Nothing is caught here, so a failed conversion reaches encoded_record, which answers with the
// failure record.
std::string record_as_base64_json(const xmlrpc::Struct& record) {
    return base64url_encode(dump_json_text(xmlrpc_to_json(record), COMPACT_TEXT));
}

std::string sutScreenSave(const xmlrpc::Struct& record) {
    const xmlrpc::Value* result = xmlrpc::find_member(record, "Result");
    if (!result || !result->is<xmlrpc::Struct>())
        throw std::invalid_argument("no screen in the record");
    const auto& screen = result->as<xmlrpc::Struct>();
    const std::int64_t width = screen_size(screen, "width");
    const std::int64_t height = screen_size(screen, "height");
    const xmlrpc::Value* data = xmlrpc::find_member(screen, "data");
    if (data && data->is<xmlrpc::Binary>())
        return encode_rgb_png(data->as<xmlrpc::Binary>().bytes, width, height);
    // A string is taken as the raw pixel bytes just like a Binary, with no decoding first.
    if (data && data->is<std::string>())
        return encode_rgb_png(data->as<std::string>(), width, height);
    throw std::invalid_argument("screen record has no \"data\"");
}

std::string read_script_file(const std::string& folder, const std::string& fileName) {
    // The system's text form: UTF-8, line ends of every system as LF; a byte-order mark is
    // kept as the character it is.
    const auto path = std::filesystem::path(folder) / fileName;
    const std::string raw = read_file(path);
    // The check gets the bytes as read, before the line ends are rewritten, along with the path
    // they came from.
    check_utf8(raw, path.string());
    return normalise_line_ends(raw);
}

}  // namespace velmora::drive
