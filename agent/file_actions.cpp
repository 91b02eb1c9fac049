/*
 * Carries out file requests that arrive as JSON messages and returns each answer as JSON.
 * add_file_actions enters the handlers in the action table; each one checks its fields, then
 * either searches with find_matching or works on the given path directly. Failures leave in two
 * ways: readFile, delFile and listFiles turn exceptions into an "error" answer, the two list
 * actions with contents and fetchFile let them reach the caller, and saveFile does either,
 * depending on the step. No state is kept between calls.
 */
#include "agent/file_actions.h"

#include "agent/file_pattern.h"
#include "agent/utilities.h"
#include "common/file_io.h"
#include "common/json_object.h"
#include "common/log.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace velmora::agent {
namespace fs = std::filesystem;

namespace {

Json result(const char* outcome) {
    Json r = Json::object();
    r["result"] = outcome;
    return r;
}

// A field the request cannot do without; its absence fails the message.
const std::string& required_text(const Json& object, const char* key, const char* action) {
    // The order of the tests matters: the const lookup cannot add a missing key, so it is made
    // only once contains has confirmed it.
    if (!object.is_object() || !object.contains(key) || !object[key].is_string())
        throw std::invalid_argument(std::string(action) + " needs \"" + key + "\" as text");
    // The reference points into the message, so it is valid only as long as the message is alive
    // and unchanged.
    return object[key].get_ref<const std::string&>();
}

const Json& required_arg(const Json& message, const char* action) {
    if (!message.contains("arg") || !message["arg"].is_object())
        throw std::invalid_argument(std::string(action) + " needs \"arg\" as an object");
    return message["arg"];
}

// Names go into the reply as JSON text, which has no way to carry bytes that are not UTF-8.
const std::string& sendable(const std::string& name) {
    check_utf8(name, "file name");
    return name;
}

// The reason goes to the debug log only; the requester sees just {"result": "error"}.
Json error_answer(const char* action, const std::exception& e) {
    log::root()->debug("{} answers \"error\": {}", action, e.what());
    return result("error");
}

// Contents and hash of a matched file; a file that cannot be read or decoded fails the message.
void add_contents(Json& record, const PatternMatch& match) {
    std::string text = read_text_file(match.path);
    // The hash must be taken before the text is moved into the record, since the move leaves the
    // string unspecified. It covers the text as read_text_file returned it.
    const auto hash = Utilities::calculateCRC(text);
    record["contents"] = std::move(text);
    record["hash"] = hash;
}

Json list_ludwix(const Json& message) {
    const std::string& folder = required_text(message, "path", "listLudwix");
    Json results = Json::array();
    for (const PatternMatch& m : find_matching(folder, "**/*.script")) {
        // A folder may also be named like "old.script", hence the type test. The type follows
        // links, so a link to a regular file is listed and a dangling one is skipped.
        if (m.type != fs::file_type::regular) continue;
        Json record = json_object(3);
        record["scriptFile"] = Utilities::toForwardSlash(sendable(m.relative));
        add_contents(record, m);
        results.push_back(std::move(record));
    }
    return results;
}

Json list_csv(const Json& message) {
    if (!message.contains("path") || !message["path"].is_array())
        throw std::invalid_argument("listCsv needs \"path\" as a list of folders");
    Json results = Json::array();
    // Folders are searched in the order given and without their subfolders. A folder named twice
    // yields its files twice, and an empty list answers [].
    for (const Json& folder : message["path"]) {
        if (!folder.is_string()) throw std::invalid_argument("listCsv folders must be texts");
        for (const PatternMatch& m : find_matching(folder.get_ref<const std::string&>(), "*.csv")) {
            if (m.type != fs::file_type::regular) continue;
            Json record = json_object(3);
            record["csvFile"] = sendable(Utilities::fileNameFromPath(m.path).second);
            add_contents(record, m);
            results.push_back(std::move(record));
        }
    }
    return results;
}

// Looks for one file name in several folders. "a|b|c/x.txt" gives the folders a, b and c and the
// name x.txt; the first regular file found, in that order, is returned as a bare JSON text rather
// than a record.
Json fetch_file(const Json& message) {
    const std::string& request = required_text(message, "path", "fetchFile");
    std::vector<std::string> folders;
    std::size_t start = 0;
    // Each turn moves start past the bar just found. Without a bar the loop body never runs and
    // start stays 0, so the whole request is taken as one path.
    for (std::size_t bar; (bar = request.find('|', start)) != std::string::npos; start = bar + 1)
        folders.push_back(request.substr(start, bar - start));
    auto [last_folder, name] = Utilities::fileNameFromPath(std::string_view(request).substr(start));
    folders.push_back(std::move(last_folder));
    for (const std::string& folder : folders)
        for (const PatternMatch& m : find_matching(folder, name))
            if (m.type == fs::file_type::regular) return Json(read_text_file(m.path));
    throw std::runtime_error("fetchFile found no file for \"" + request + "\"");
}

Json read_file(const Json& message) {
    try {
        // The checks sit inside the try, so a request without a usable "arg" or "path" is answered
        // with "error" too.
        const std::string& path =
            required_text(required_arg(message, "readFile"), "path", "readFile");
        Json r = result("success");
        r["contents"] = read_text_file(path);
        return r;
    } catch (const std::exception& e) {
        return error_answer("readFile", e);
    }
}

Json save_file(const Json& message) {
    // Unlike in readFile, these checks are outside the try: a malformed "arg" or "path" fails the
    // message instead of being answered.
    const Json& arg = required_arg(message, "saveFile");
    const std::string& path = required_text(arg, "path", "saveFile");
    const auto [folder, name] = Utilities::fileNameFromPath(path);
    if (folder.empty()) throw std::invalid_argument("saveFile needs a path with a folder: " + path);
    // Creates missing parent folders as well; a folder that already exists is no error. A failure
    // here still leaves as an exception.
    fs::create_directories(folder);

    // Anything that is not text, or text that has no encoding (bytes that are not UTF-8, which
    // only a message built in-process can hold: the JSON reader rejects them and lone
    // surrogates), is refused before the file is touched.
    if (!arg.contains("content") || !arg["content"].is_string())
        return error_answer("saveFile", std::invalid_argument("no \"content\" text"));
    try {
        // Encoding is finished before the file is replaced, so text that fails to encode leaves
        // the old contents in place.
        const std::string bytes = encode_text(arg["content"].get_ref<const std::string&>());
        replace_file_contents(path, bytes);
    } catch (const std::exception& e) {
        return error_answer("saveFile", e);
    }
    return result("success");
}

Json del_file(const Json& message) {
    try {
        const std::string& path =
            required_text(required_arg(message, "delFile"), "path", "delFile");
        // Looks at the link itself rather than its target, so a dangling link can still be
        // deleted. A missing path comes back as not_found here and is turned into an error below.
        const auto st = fs::symlink_status(path);
        // Only files: a folder (even an empty one) or a device is never removed this way. A
        // link is removed itself, never what it points at.
        if (st.type() != fs::file_type::regular && st.type() != fs::file_type::symlink)
            throw std::system_error(std::make_error_code(st.type() == fs::file_type::not_found
                                                             ? std::errc::no_such_file_or_directory
                                                             : std::errc::is_a_directory),
                                    path);
        fs::remove(path);
        return result("success");
    } catch (const std::exception& e) {
        return error_answer("delFile", e);
    }
}

Json list_files(const Json& message) {
    try {
        const std::string& folder =
            required_text(required_arg(message, "listFiles"), "path", "listFiles");
        Json results = Json::array();
        // "**" stands for zero or more folders, so direct children are listed along with deeper
        // entries, but not the folder itself. An exception midway drops the records gathered so
        // far, so a partial list is never sent.
        for (const PatternMatch& m : find_matching(folder, "**/*")) {
            Json record = json_object(3);
            record["path"] = sendable(m.path);
            record["relpath"] = sendable(m.relative);
            record["type"] = m.type == fs::file_type::regular ? "file" : "dir";
            results.push_back(std::move(record));
        }
        return results;
    } catch (const std::exception& e) {
        return error_answer("listFiles", e);
    }
}

}  // namespace

// The keys are the action names that requests use. Assigning replaces a handler already entered
// under the same name, so the order of registration decides which one stays.
void add_file_actions(ActionTable& table) {
    table["listLudwix"] = list_ludwix;
    table["listCsv"] = list_csv;
    table["fetchFile"] = fetch_file;
    table["readFile"] = read_file;
    table["saveFile"] = save_file;
    table["delFile"] = del_file;
    table["listFiles"] = list_files;
}

}  // namespace velmora::agent
