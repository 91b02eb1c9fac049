/*
 * Turns the agent's command line into an AgentOptions and builds the usage and help texts from the
 * same option table. parse walks the arguments once: classify matches each against the table,
 * assign writes the value into the result, and unmatched arguments are gathered in order as
 * leftovers. Leftovers are accepted only if they begin with "--"; what follows it becomes the
 * extra arguments. Help requests and bad values leave by throwing ArgumentsExit with a status and
 * a text, so printing and ending the process are up to the caller.
 */
#include "agent/arguments.h"

#include "common/utf8.h"
#include "http/token_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>
#include <string_view>

// A small parser of our own: the agent's command line takes unique prefixes of long options,
// "-p6000" and "--port=6000", keeps the leftovers in order and passes everything after "--"
// through untouched, which Boost.Program_options cannot do without most of the same code
// around it.

namespace velmora::agent {

namespace {

constexpr std::string_view PROGRAM_NAME = "velmoraAIagent";
constexpr std::string_view DESCRIPTION = "Velmora QRA Agent";
constexpr std::size_t LINE_WIDTH = 78;  // an 80-column terminal, less a margin
constexpr std::size_t HELP_COLUMN = 24;

// The kind decides whether a value is consumed. OptionalText needs one just as Text does:
// "--token" as the last argument ends in an error.
enum class Kind { Help, Text, Number, OptionalText, SetOn, SetOff };

// The views refer to string literals in the option table; help owns its text because some entries
// are formatted at run time.
struct Option {
    std::string_view short_name;  // may be empty
    std::string_view long_name;
    std::string_view metavar;  // options that take a value
    Kind kind;
    std::string help;
};

// Whole-number text as a user types it: optional blanks around it, an optional sign, ASCII
// digits, and single underscores between digits as thousands separators.
std::optional<int> parse_whole_number(std::string_view text) {
    auto is_blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Also catches blank text and a lone sign. Together with the check in the loop, "6_000" gives
    // 6000, while "_6", "6_" and "6__0" are refused.
    if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
    long long value = 0;
    char previous = 0;
    for (char c : text) {
        if (c == '_') {
            if (previous == '_') return std::nullopt;
        } else if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            // One past INT_MAX is let through because its negative is INT_MIN. Stopping here also
            // keeps value from overflowing, however many digits follow.
            if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
        } else {
            return std::nullopt;
        }
        previous = c;
    }
    if (negative) value = -value;
    // Refuses a positive 2147483648, which the loop let through for the sake of -2147483648.
    if (value > INT_MAX || value < INT_MIN) return std::nullopt;
    return static_cast<int>(value);
}

// "-5" or "-.5" is a value, not an option: none of our options looks like a negative number.
bool looks_like_negative_number(std::string_view arg) {
    if (arg.size() < 2 || arg[0] != '-') return false;
    std::string_view rest = arg.substr(1);
    auto digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) return digits(rest);
    // The part before the point may be empty, the part after it may not: "-.5" and "-1.5" pass,
    // "-5." does not.
    return digits(rest.substr(0, dot)) && rest.size() > dot + 1 && digits(rest.substr(dot + 1));
}

// Quoted text: in single quotes unless the text holds a single quote and no double quote;
// a backslash before the quote character and the backslash, \n \r \t for those control
// characters and \xNN for the others; a byte that is not UTF-8 shows as \udcNN (NN its value).
std::string quoted_text(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        auto cp = utf8::decode(text, i);
        if (!cp) {
            out += fmt::format("\\udc{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        const char32_t c = *cp;
        if (c == static_cast<char32_t>(quote) || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else {
            // Copies the bytes that decode stepped over, so a multi-byte character goes through
            // unchanged.
            out += text.substr(start, i - start);
        }
    }
    out += quote;
    return out;
}

// Quoted list text: the items quoted, separated by ", ", in square brackets.
std::string quoted_list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quoted_text(items[i]);
    }
    out += ']';
    return out;
}

// Word-wraps text into lines of at most `width` characters.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && text[pos] == ' ') ++pos;
        if (pos >= text.size()) break;
        auto end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view word = text.substr(pos, end - pos);
        pos = end;
        // The 1 is the joining space: at width 54, a line of 50 takes a word of 3 but not one of
        // 4. A word longer than the width is not cut; it gets a line of its own.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(std::move(line));
            // A moved-from string has unspecified contents, so it is cleared before reuse.
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// Holds the option table and the code that reads it. The table is filled in the constructor and
// not changed afterwards, which keeps the pointers that classify hands out valid. Its order is
// also the order of the usage and help output.
class Parser {
public:
    Parser() {
        const std::string port = std::to_string(DEFAULT_VELDRIVE_PORT);
        // A new option needs an entry here and, unless it is a Number, a branch in assign, which
        // picks the field by long name; without that branch the option is accepted and has no
        // effect. A Number entry is stored as the port whatever its name.
        options_ = {
            {"-h", "--help", "", Kind::Help, "show this help and end"},
            {"-s", "--server", "SERVER", Kind::Text,
             fmt::format("The Velmora AI server e.g. \"qra.example.com\". Default={}",
                         DEFAULT_SERVER)},
            {"-p", "--port", "PORT", Kind::Number,
             fmt::format("The port to run Velmora Functional drive on default={}", port)},
            {"-e", "--driveExec", "DRIVEEXEC", Kind::Text,
             fmt::format("The location of the Velmora Functional drive executable default={}",
                         DEFAULT_VELDRIVE_EXECUTABLE)},
            {"-n", "--name", "NAME", Kind::Text,
             "A name for the agent connection to be used in Velmora AI settings. If "
             "unspecified an ip address will be used"},
            {"", "--ssl", "", Kind::SetOn, "use ssl connection to server (Default)"},
            {"", "--no-ssl", "", Kind::SetOff, "do not use ssl connection to server"},
            {"", "--xqtgui", "", Kind::SetOn, "start the Velmora Functional GUI"},
            {"", "--no-xqtgui", "", Kind::SetOff,
             "do not start the Velmora Functional GUI (Default)"},
            {"", "--debug", "", Kind::SetOn, "run the agent in debug mode (more messaging)"},
            {"", "--clean-xqt", "", Kind::SetOn,
             "kill any straggling Velmora Functional processes before starting new"},
            {"", "--no-start-xqt", "", Kind::SetOff,
             "do not start Velmora Functional, expect it to already be running on specified "
             "port"},
            {"", "--design-mode", "", Kind::SetOn,
             "connect to the server as a Design execution environment"},
            {"", "--suite-root-folder", "SUITEROOTFOLDER", Kind::Text,
             "The full path to a folder. Velmora Functional suites will be uploaded and "
             "downloaded as sub-folders of the specified root folder."},
            {"", "--token", "TOKEN", Kind::OptionalText,
             "The token to use to authenticate against the server"},
            {"", "--retry-auth", "", Kind::SetOn, "Retry authentication indefinitely"},
        };
    }

    // Options and leftovers may be mixed, and a repeated option keeps its last value: "-p 6000 -p
    // 7000" gives port 7000. Errors and -h throw where they are met, so the first one on the line
    // wins. Leftovers are judged after the whole line, so "stray -h" still shows the help.
    AgentOptions parse(const std::vector<std::string>& args) const {
        AgentOptions result;
        std::vector<std::string> leftovers;
        std::size_t i = 0;
        while (i < args.size()) {
            const std::string& arg = args[i];
            if (arg == "--") {
                // The "--" is stored too, since the check after the loop uses it to tell
                // pass-through arguments from stray ones.
                leftovers.insert(leftovers.end(), args.begin() + static_cast<long>(i), args.end());
                break;
            }
            auto match = classify(arg);
            // Steps past the option first, so that i stands at its possible value below.
            ++i;
            if (!match) {
                leftovers.push_back(arg);
                continue;
            }
            const Option& option = *match->option;
            if (takes_value(option.kind)) {
                std::string value;
                // An attached value is taken even when it is empty or shaped like an option:
                // "--name=-x" gives "-x". A separate argument must pass is_value, so "--name
                // --debug" fails for want of a value.
                if (match->explicit_value) {
                    value = *match->explicit_value;
                } else if (i < args.size() && is_value(args[i])) {
                    value = args[i++];
                } else {
                    fail(fmt::format("option {} needs a value", display(option)));
                }
                assign(result, option, value);
            } else {
                if (match->explicit_value) {
                    // "-hp6000" chains short options; -h is the only short switch and it
                    // ends the program before the rest is looked at.
                    if (option.kind == Kind::Help && match->short_form &&
                        !match->explicit_value->empty() &&
                        short_option(std::string("-") + match->explicit_value->front())) {
                        throw ArgumentsExit{0, help()};
                    }
                    // Reached by "--debug=1", and by "-hx" because "-x" is not a known option.
                    fail(fmt::format("option {} takes no value, but was given {}", display(option),
                                     quoted_text(*match->explicit_value)));
                }
                if (option.kind == Kind::Help) throw ArgumentsExit{0, help()};
                assign(result, option, {});
            }
        }

        if (leftovers.empty()) return result;
        if (leftovers.front() == "--") {
            // Leaves out the first "--" itself; a second one further on is passed through.
            result.extraXqtArgs.assign(leftovers.begin() + 1, leftovers.end());
            return result;
        }
        // Limits the message to the stray arguments in front of "--": "a b -- c" reports ['a',
        // 'b'].
        auto dashes = std::find(leftovers.begin(), leftovers.end(), "--");
        throw InvalidArguments(
            fmt::format("Invalid argument(s): {}",
                        quoted_list_text(std::vector<std::string>(leftovers.begin(), dashes))));
    }

    // Breaks lines between the bracketed parts, not inside them, and indents continuation lines to
    // the width of the head.
    std::string usage() const {
        const std::string head = fmt::format("usage: {} ", PROGRAM_NAME);
        std::vector<std::string> parts;
        for (const auto& o : options_) {
            std::string_view name = o.short_name.empty() ? o.long_name : o.short_name;
            parts.push_back(o.metavar.empty() ? fmt::format("[{}]", name)
                                              : fmt::format("[{} {}]", name, o.metavar));
        }
        std::string out = head;
        std::size_t column = head.size();
        const std::string indent(head.size(), ' ');
        bool first = true;
        for (const auto& part : parts) {
            // The head takes 22 characters, so 56 remain for parts before a break. The test on
            // first keeps an over-long part from leaving an empty line before it.
            if (!first && column + 1 + part.size() > LINE_WIDTH) {
                out += "\n" + indent;
                column = indent.size();
                first = true;
            }
            if (!first) {
                out += ' ';
                ++column;
            }
            out += part;
            column += part.size();
            first = false;
        }
        return out + "\n";
    }

    std::string help() const {
        std::string out = usage();
        out += fmt::format("\n{}\n\noptions:\n", DESCRIPTION);
        for (const auto& o : options_) {
            std::string names;
            auto with_metavar = [&](std::string_view n) {
                return o.metavar.empty() ? std::string(n) : fmt::format("{} {}", n, o.metavar);
            };
            if (!o.short_name.empty()) names = with_metavar(o.short_name) + ", ";
            names += with_metavar(o.long_name);
            std::string line = "  " + names;
            const auto help_lines = wrap(o.help, LINE_WIDTH - HELP_COLUMN);
            // At least two blanks must separate the names from the help text. "  -p PORT, --port
            // PORT" has 22 characters and just fits the 24-column margin; the --server entry has
            // 28, so its help starts on the next line.
            if (line.size() + 2 <= HELP_COLUMN) {
                line.resize(HELP_COLUMN, ' ');
                out += line + (help_lines.empty() ? "" : help_lines.front()) + "\n";
            } else {
                out += line + "\n";
                if (!help_lines.empty())
                    out += std::string(HELP_COLUMN, ' ') + help_lines.front() + "\n";
            }
            for (std::size_t k = 1; k < help_lines.size(); ++k)
                out += std::string(HELP_COLUMN, ' ') + help_lines[k] + "\n";
        }
        return out;
    }

private:
    // explicit_value is set when the value was attached, as in "--port=6000" or "-p6000"; an empty
    // one ("--name=") is not the same as none. short_form lets parse tell chained short options
    // from a long switch with a value.
    struct Match {
        const Option* option;
        std::optional<std::string> explicit_value;
        bool short_form = false;
    };

    static bool takes_value(Kind k) {
        return k == Kind::Text || k == Kind::Number || k == Kind::OptionalText;
    }

    static std::string display(const Option& o) {
        return o.short_name.empty() ? std::string(o.long_name)
                                    : fmt::format("{}/{}", o.short_name, o.long_name);
    }

    // The name must not be empty, or it would match an option that has no short name. The callers
    // ensure this by first requiring a leading '-'.
    const Option* exact(std::string_view name) const {
        for (const auto& o : options_)
            if (o.short_name == name || o.long_name == name) return &o;
        return nullptr;
    }

    const Option* short_option(std::string_view name) const {
        for (const auto& o : options_)
            if (!o.short_name.empty() && o.short_name == name) return &o;
        return nullptr;
    }

    // Whether an argument may serve as an option's value: anything that is not "--" and
    // does not look like an option.
    bool is_value(const std::string& arg) const { return arg != "--" && !looks_like_option(arg); }

    // Goes by the shape of the argument, known or not: "--bogus" counts as an option, so "--name
    // --bogus" is an error. "-5" does not, so "-p -5" reaches the number parser, and a lone "-"
    // can be a value too.
    bool looks_like_option(const std::string& arg) const {
        if (arg.size() < 2 || arg[0] != '-') return false;
        if (exact(arg)) return true;
        if (looks_like_negative_number(arg)) return false;
        // A blank suggests free text: after --name, "-my agent" is taken as the value, while
        // "-my-agent" is not.
        if (arg.find(' ') != std::string::npos) {
            // "--opt=a b" and prefixes of known options still count as options.
            return classify(arg).has_value();
        }
        return true;
    }

    // The option an argument names, with any value attached to it; nullopt for anything
    // that is not one of ours (a leftover).
    std::optional<Match> classify(const std::string& arg) const {
        if (arg.size() < 2 || arg[0] != '-') return std::nullopt;
        // Exact names are tried before prefixes, so a long name that is also the start of another
        // one would still mean itself.
        if (const Option* o = exact(arg)) return Match{o, std::nullopt, arg[1] != '-'};
        // Matters for "-p=6000" as well: here the value is "6000", whereas the short form further
        // down would keep the equals sign and give "=6000".
        if (auto eq = arg.find('='); eq != std::string::npos) {
            if (const Option* o = exact(std::string_view(arg).substr(0, eq)))
                return Match{o, arg.substr(eq + 1), arg[1] != '-'};
        }
        std::vector<Match> candidates;
        if (arg[1] == '-') {
            // "--se=x" finds just --server, with the value "x", but "--s" fits --server, --ssl and
            // --suite-root-folder and fails. Adding a long name can therefore make a prefix
            // ambiguous that worked before.
            std::string_view prefix = arg;
            std::optional<std::string> value;
            if (auto eq = arg.find('='); eq != std::string::npos) {
                prefix = std::string_view(arg).substr(0, eq);
                value = arg.substr(eq + 1);
            }
            for (const auto& o : options_)
                if (o.long_name.starts_with(prefix)) candidates.push_back({&o, value, false});
        } else if (const Option* o = short_option(std::string_view(arg).substr(0, 2))) {
            // The first two characters name the option and the rest is its value: "-p6000" gives
            // "-p" and "6000". A switch gets the rest as well, and parse decides what to do with
            // it.
            candidates.push_back({o, arg.substr(2), true});
        }
        if (candidates.size() > 1) {
            std::string names;
            for (const auto& c : candidates) {
                if (!names.empty()) names += ", ";
                names += c.option->long_name;
            }
            fail(fmt::format("{} is the start of more than one option: {}", arg, names));
        }
        if (candidates.size() == 1) return candidates.front();
        // An unknown option such as "--bogus" is not reported here; it joins the leftovers and
        // ends in InvalidArguments.
        return std::nullopt;
    }

    void assign(AgentOptions& out, const Option& o, const std::string& value) const {
        const std::string_view n = o.long_name;
        if (o.kind == Kind::Number) {
            auto number = parse_whole_number(value);
            if (!number)
                fail(fmt::format("option {} needs a whole number, not {}", display(o),
                                 quoted_text(value)));
            out.port = *number;
        } else if (n == "--server") {
            out.server = value;
        } else if (n == "--driveExec") {
            out.driveExec = value;
        } else if (n == "--name") {
            out.name = value;
        } else if (n == "--suite-root-folder") {
            out.suiteRootFolder = value;
        } else if (n == "--token") {
            // Checked before it is stored: a problem with the token's text ends the parse with
            // status 2.
            if (auto problem = http::token_text_problem(value))
                fail(fmt::format("option {}: {}", display(o), *problem));
            out.token = value;
        } else if (n == "--ssl" || n == "--no-ssl") {
            // One branch serves both switches and the kind supplies the value, so with "--ssl
            // --no-ssl" the later one wins.
            out.ssl = o.kind == Kind::SetOn;
        } else if (n == "--xqtgui" || n == "--no-xqtgui") {
            out.xqtgui = o.kind == Kind::SetOn;
        } else if (n == "--debug") {
            out.debug = true;
        } else if (n == "--clean-xqt") {
            out.cleanxqt = true;
        } else if (n == "--no-start-xqt") {
            out.startxqt = false;
        } else if (n == "--design-mode") {
            out.designMode = true;
        } else if (n == "--retry-auth") {
            out.retryAuth = true;
        }
    }

    // Callers rely on this not returning: assign dereferences the parsed number straight after its
    // check.
    [[noreturn]] void fail(const std::string& message) const {
        throw ArgumentsExit{2, fmt::format("{}{}: error: {}\n", usage(), PROGRAM_NAME, message)};
    }

    std::vector<Option> options_;
};

// The language runs this initialisation once even if several threads arrive together. Parsing
// keeps its state in local variables, so the one instance can be shared.
const Parser& parser() {
    static const Parser instance;
    return instance;
}

}  // namespace

// Builds the shared parser up front; the object itself holds no state, and copies of it all use
// the same instance.
Arguments::Arguments() {
    (void)parser();
}

AgentOptions Arguments::parse_args(const std::vector<std::string>& args) const {
    return parser().parse(args);
}

AgentOptions Arguments::parse_args(int argc, const char* const* argv) const {
    std::vector<std::string> args;
    // An argc of 0 or 1 gives an empty list, for which parse returns the defaults of AgentOptions.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return parse_args(args);
}

std::string Arguments::format_help() const {
    return parser().help();
}

}  // namespace velmora::agent
