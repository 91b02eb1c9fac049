/*
 * Writes the outcome of list and status to stdout, and keeps a download's progress line there.
 * print_list and print_status read fields that the dialog already holds, so the caller first waits
 * for the work and checks it for failure. ProgressLine keeps only the width of its last text,
 * which is enough to blank it out.
 */
#include "app/suites_output.h"

#include "common/json_text.h"

#include <fmt/format.h>

#include <iostream>
#include <string>
#include <string_view>

namespace velmora::app {

using suites::Suite;

namespace {

// Indents by two spaces and leaves non-ASCII text unescaped. Bytes that are not valid UTF-8, which
// a file name may hold, become the replacement character; the default handler would throw.
std::string json_text(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void print_list(const suites::CommandLineDialog& dialog, bool json) {
    // Stands in when no rows were loaded, giving "[]" or no lines. Being a named object, it lets
    // rows refer to either vector without a copy.
    static const std::vector<Suite> none;
    const std::vector<Suite>& rows = dialog.rows ? *dialog.rows : none;
    if (json) {
        Json out = Json::array();
        for (const Suite& suite : rows) {
            out.push_back({{"name", suite.name},
                           {"state", suite.state_text()},
                           {"local_version", suite.local_version_name()},
                           {"remote_version", suite.remote_version_name()},
                           {"created_at", suite.remote_version_created_at()},
                           {"author", suite.remote_version_author()}});
        }
        std::cout << json_text(out) << '\n';
        return;
    }
    for (const Suite& suite : rows) {
        std::cout << suite.name << '\t' << suite.state_text() << '\t' << suite.local_version_name()
                  << '\t' << suite.remote_version_name() << '\t'
                  << suite.remote_version_created_at() << '\t' << suite.remote_version_author()
                  << '\n';
    }
}

void print_status(const suites::CommandLineDialog& dialog, bool json) {
    const auto files = suites::list_tree_files(dialog.deltas_tree);
    const std::string_view state = suites::suite_state_name(dialog.deltas_state);
    // Sets the order of the groups in the plain output; the same words serve as the JSON keys.
    constexpr std::string_view kinds[] = {suites::ADDED, suites::MODIFIED, suites::DELETED};
    if (json) {
        Json out = {{"suite", dialog.deltas_suite}, {"state", state}};
        for (const std::string_view kind : kinds) {
            // Made for each kind even when no file matches, so scripts find all three keys.
            Json paths = Json::array();
            for (const auto& [path, file_kind] : files) {
                if (file_kind == kind) paths.push_back(path);
            }
            out[std::string(kind)] = std::move(paths);
        }
        std::cout << json_text(out) << '\n';
        return;
    }
    std::cout << state << '\n';
    for (const std::string_view kind : kinds) {
        for (const auto& [path, file_kind] : files) {
            if (file_kind == kind) std::cout << kind << ' ' << path << '\n';
        }
    }
}

void ProgressLine::draw(const suites::DownloadProgressSnapshot& snap) {
    const std::string line = fmt::format("{}/{} files, {}, {}/s", snap.files_done, snap.files_total,
                                         suites::format_bytes(static_cast<double>(snap.bytes_done)),
                                         suites::format_bytes(snap.bytes_per_second()));
    // Pads to the previous width: after 30 characters, a text of 24 gets 6 spaces, so no old tail
    // stays. The comparison keeps the unsigned subtraction from wrapping. The flush is needed as
    // no newline is written.
    std::cout << '\r' << line << std::string(width_ > line.size() ? width_ - line.size() : 0, ' ')
              << std::flush;
    width_ = line.size();
}

void ProgressLine::clear() {
    // Nothing drawn, or already cleared: not even a carriage return is written.
    if (width_ == 0) return;
    std::cout << '\r' << std::string(width_, ' ') << '\r' << std::flush;
    width_ = 0;
}

}  // namespace velmora::app
