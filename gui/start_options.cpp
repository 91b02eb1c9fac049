/*
 * Parses the program's own arguments again and lays the stored settings over the result, giving
 * the options a session starts with. Where a setting has a say, the option and its piece of the
 * printable command line are changed side by side, so the two tell the same story. The line is
 * built from the settings alone: an option that came only from the program's arguments takes
 * effect without showing in it.
 */
#include "gui/start_options.h"

#include "agent/arguments.h"
#include "agent/constants.h"

#include <charconv>
#include <stdexcept>
#include <string_view>

namespace velmora::gui {

namespace keys = settings_keys;

namespace {

// The drive port as the settings hold it: a whole number in decimal, blanks around it allowed.
int parse_port(const QString& text) {
    const std::string digits = text.trimmed().toStdString();
    std::string_view view(digits);
    if (!view.empty() && view.front() == '+') view.remove_prefix(1);
    int value = 0;
    // from_chars does not accept a leading plus, hence the strip above, and it stops quietly at
    // the first character that is no digit. Comparing its end with the text's end is what refuses
    // "54x", where it stops at the x with 54 already read; a number too big for an int comes back
    // as an error.
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (view.empty() || error != std::errc() || end != view.data() + view.size()) {
        throw std::invalid_argument("The drive port \"" + digits + "\" is not a whole number");
    }
    return value;
}

QString text_of(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

StartOptions options_from_settings(const SettingsTable& settings,
                                   const std::vector<std::string>& program_args) {
    agent::AgentOptions args;
    try {
        args = agent::Arguments().parse_args(program_args);
    } catch (const agent::ArgumentsExit& exit) {
        // Turned into the exception that a bad port also gives, so a caller has one type to catch.
        throw std::invalid_argument(exit.output);
    }
    auto value = [&settings](std::string_view key) { return settings.get(key); };

    QString line = text_of(agent::COMMAND_LINE_EXE);
    const QString server = value(keys::SERVER_NAME);
    if (server.toStdString() != agent::DEFAULT_SERVER) {
        line += " --server " + server;
        args.server = server.toStdString();
    }
    const int port = parse_port(value(keys::PORT));
    if (port != agent::DEFAULT_VELDRIVE_PORT) {
        line += " --port " + QString::number(port);
        args.port = port;
    }
    const QString drive = value(keys::DRIVE_EXEC);
    // An empty path counts as not set and leaves the parsed executable in place.
    if (drive.toStdString() != agent::DEFAULT_VELDRIVE_EXECUTABLE && !drive.isEmpty()) {
        line += " --driveExec " + drive;
        args.driveExec = drive.toStdString();
    }
    // The switches are written in both directions: whatever is not exactly "1", an empty value
    // included, turns the option off.
    args.xqtgui = value(keys::XQT_GUI) == "1";
    if (!args.xqtgui) line += " --no-xqtgui";
    args.ssl = value(keys::SSL) == "1";
    if (!args.ssl) line += " --no-ssl";
    const QString name = value(keys::CONNECTION_NAME);
    if (!name.isEmpty()) {
        line += " --name " + name;
        args.name = name.toStdString();
    }
    args.debug = value(keys::DEBUG_MESSAGES) == "1";
    if (args.debug) line += " --debug";
    args.cleanxqt = value(keys::CLEAN_XQT) == "1";
    if (args.cleanxqt) line += " --clean-xqt";
    args.designMode = value(keys::DESIGN_MODE) == "1";
    if (args.designMode) line += " --design-mode";
    const QString root = value(keys::SUITE_ROOT_FOLDER);
    if (!root.isEmpty()) {
        line += " --suite-root-folder \"" + root + "\"";
        args.suiteRootFolder = root.toStdString();
    }
    const QString token = value(keys::TOKEN);
    if (!token.isEmpty()) {
        // The flag goes in without its value because this line is meant for the log; the token
        // itself travels only in the options.
        line += " --token";
        args.token = token.toStdString();
    }
    return {std::move(args), std::move(line)};
}

}  // namespace velmora::gui
