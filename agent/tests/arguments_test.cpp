/*
 * Runs parse_args on sample command lines and pins each of its three outcomes: a returned
 * AgentOptions, an InvalidArguments exception listing arguments nobody claimed, or an
 * ArgumentsExit carrying a status and the text to print. Each outcome has a table of rows, a
 * parameterized test body that parses the row's args with a fresh Arguments object, and an
 * instantiation that names the runs. Separate tests cover the literal defaults, the help text and
 * the overload that takes argc and argv.
 */
#include "agent/arguments.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora::agent {
namespace {

using Args = std::vector<std::string>;

// The title becomes part of the test's name through the lambda at the end of the instantiation, so
// it may hold just letters, digits and underscores and must be unique within its table.
struct ParseCase {
    const char* title;
    Args args;
    std::function<void(AgentOptions&)> expect;  // applied to the defaults
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, GivesTheOptionSet) {
    const auto& c = GetParam();
    AgentOptions expected;
    c.expect(expected);
    // Compares the whole option set, so a row also fails when parsing changes an option it does
    // not mention. A new field in AgentOptions is covered here once its operator== looks at it.
    EXPECT_EQ(Arguments().parse_args(c.args), expected);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ParseTest,
    ::testing::Values(
        ParseCase{"defaults", {}, [](AgentOptions&) {}},
        ParseCase{"long_options_with_separate_and_attached_values",
                  {"--server", "qra.test", "--port=6000", "--driveExec", "/opt/tool", "--name=lab",
                   "--suite-root-folder", "/suites", "--token", "abc"},
                  [](AgentOptions& o) {
                      o.server = "qra.test";
                      o.port = 6000;
                      o.driveExec = "/opt/tool";
                      o.name = "lab";
                      o.suiteRootFolder = "/suites";
                      o.token = "abc";
                  }},
        ParseCase{"short_options_separate_attached_and_equals",
                  {"-s", "h1", "-p6001", "-e=/x", "-n", "pc"},
                  [](AgentOptions& o) {
                      // A short option takes its value from the next argument or from the rest of
                      // its own. In "-p6001" the value is "6001"; in "-e=/x" the equals sign is
                      // dropped, leaving "/x".
                      o.server = "h1";
                      o.port = 6001;
                      o.driveExec = "/x";
                      o.name = "pc";
                  }},
        ParseCase{"every_switch",
                  {"--no-ssl", "--no-xqtgui", "--debug", "--clean-xqt", "--no-start-xqt",
                   "--design-mode", "--retry-auth"},
                  [](AgentOptions& o) {
                      o.ssl = false;
                      o.xqtgui = false;
                      o.debug = o.cleanxqt = o.designMode = o.retryAuth = true;
                      o.startxqt = false;
                  }},
        ParseCase{"last_of_a_pair_wins",
                  {"--no-ssl", "--ssl", "-p", "1", "-p", "2"},
                  [](AgentOptions& o) { o.port = 2; }},
        ParseCase{"unique_prefixes",
                  {"--serv", "h", "--po=7", "--no-x", "--suite", "/r", "--tok", "t", "--ret",
                   "--cl", "--des", "--no-st"},
                  [](AgentOptions& o) {
                      // A long option may be cut to any start that fits one option alone. "--no-x"
                      // is enough for --no-xqtgui, but --no-start-xqt needs "--no-st", since
                      // "--no-s" would also fit --no-ssl. "--po=7" shows that a prefix can carry
                      // an attached value too.
                      o.server = "h";
                      o.port = 7;
                      o.xqtgui = false;
                      o.suiteRootFolder = "/r";
                      o.token = "t";
                      o.retryAuth = o.cleanxqt = o.designMode = true;
                      o.startxqt = false;
                  }},
        ParseCase{"empty_and_dash_values",
                  {"--name=", "-s", "-", "--token", "-5"},
                  [](AgentOptions& o) {
                      // The default name is already empty, so this row shows that "--name=" is
                      // accepted as an empty value rather than rejected as a missing one. A lone
                      // "-" and the number-like "-5" count as values although they start with a
                      // dash.
                      o.name = "";
                      o.server = "-";
                      o.token = "-5";
                  }},
        ParseCase{"whole_number_forms", {"-p", " +1_000 "}, [](AgentOptions& o) { o.port = 1000; }},
        ParseCase{"options_after_dashes_pass_through",
                  {"--", "-p", "6000"},
                  [](AgentOptions& o) {
                      // After "--" nothing is read as an option: "-p" and "6000" are passed on in
                      // order and the port keeps its default.
                      o.extraXqtArgs = {"-p", "6000"};
                  }},
        ParseCase{"options_before_dashes_still_count",
                  {"--debug", "--", "--debug", "--", "x"},
                  [](AgentOptions& o) {
                      o.debug = true;
                      // The first "--" is the separator and is dropped; a later one is an ordinary
                      // argument and is kept. The "--debug" behind the separator does not count as
                      // the switch.
                      o.extraXqtArgs = {"--debug", "--", "x"};
                  }},
        ParseCase{"trailing_dashes", {"-n", "a", "--"}, [](AgentOptions& o) { o.name = "a"; }}),
    [](const auto& param_info) { return std::string(param_info.param.title); });

// The table above starts from a default AgentOptions, so a changed default would go unnoticed
// there. Here the values are written out and have to be changed along with the defaults.
TEST(Arguments, DefaultsMatchTheConstants) {
    const AgentOptions o = Arguments().parse_args(Args{});
    EXPECT_EQ(o.server, DEFAULT_SERVER);
    EXPECT_EQ(o.port, 5400);
    EXPECT_EQ(o.driveExec, "/usr/local/bin/zelvic");
    EXPECT_TRUE(o.ssl && o.xqtgui && o.startxqt);
    EXPECT_FALSE(o.debug || o.cleanxqt || o.designMode || o.retryAuth);
    // An absent token is an optional without a value, which differs from an empty text.
    EXPECT_FALSE(o.token.has_value());
    EXPECT_TRUE(o.name.empty() && o.suiteRootFolder.empty() && o.extraXqtArgs.empty());
}

struct LeftoverCase {
    const char* title;
    Args args;
    std::string message;
};

class LeftoverTest : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(LeftoverTest, FailsNamingTheLeftoversBeforeTheDashes) {
    const auto& c = GetParam();
    try {
        Arguments().parse_args(c.args);
        // Reached when parse_args returns normally. An exception of another type passes the
        // handler below and is reported by the test framework as a failure.
        FAIL() << "no error";
    } catch (const InvalidArguments& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, LeftoverTest,
    ::testing::Values(LeftoverCase{"unknown_option_then_dashes",
                                   {"--bogus", "--", "x"},
                                   "Invalid argument(s): ['--bogus']"},
                      LeftoverCase{"kept_in_order_around_known_options",
                                   {"a", "-p", "1", "--frob=2", "-x", "b"},
                                   "Invalid argument(s): ['a', '--frob=2', '-x', 'b']"},
                      LeftoverCase{"quoting",
                                   {"it's", "say \"hi\"", "both'\"", "back\\slash", "tab\tnl\n",
                                    "caf\xc3\xa9", "bad\xff"},
                                   "Invalid argument(s): [\"it's\", 'say \"hi\"', 'both\\'\"', "
                                   "'back\\\\slash', 'tab\\tnl\\n', 'caf\xc3\xa9', 'bad\\udcff']"}),
    [](const auto& param_info) { return std::string(param_info.param.title); });

struct ExitCase {
    const char* title;
    Args args;
    // Just the part after "velmoraAIagent: error: "; the test adds that prefix and the closing
    // line feed.
    std::string error;
};

class ExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitTest, EndsWithUsageAndErrorLine) {
    const auto& c = GetParam();
    try {
        Arguments().parse_args(c.args);
        FAIL() << "no exit";
    } catch (const ArgumentsExit& e) {
        EXPECT_EQ(e.status, 2);
        EXPECT_TRUE(e.output.starts_with("usage: velmoraAIagent [-h] [-s SERVER]")) << e.output;
        EXPECT_TRUE(e.output.ends_with("\nvelmoraAIagent: error: " + c.error + "\n")) << e.output;
    }
}

// A value is missing when the arguments end or when an option or "--" stands in its place. For
// "-hx" the letter x is no option, so it counts as a value given to the help switch and the result
// is an error, not help. The message for a refused token does not repeat the token.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ExitTest,
    ::testing::Values(
        ExitCase{
            "port_not_a_number", {"-p", "12a"}, "option -p/--port needs a whole number, not '12a'"},
        ExitCase{"attached_port_not_a_number",
                 {"--port=1.5"},
                 "option -p/--port needs a whole number, not '1.5'"},
        ExitCase{"missing_value_at_end", {"--name"}, "option -n/--name needs a value"},
        ExitCase{"option_in_place_of_value", {"-s", "--debug"}, "option -s/--server needs a value"},
        ExitCase{
            "dashes_in_place_of_value", {"--token", "--", "x"}, "option --token needs a value"},
        ExitCase{
            "ambiguous_prefix",
            {"--no"},
            "--no is the start of more than one option: --no-ssl, --no-xqtgui, --no-start-xqt"},
        ExitCase{"switch_with_value",
                 {"--debug=yes"},
                 "option --debug takes no value, but was given 'yes'"},
        ExitCase{"help_chained_with_unknown_letter",
                 {"-hx"},
                 "option -h/--help takes no value, but was given 'x'"},
        ExitCase{"token_with_a_line_break",
                 {"--token", "abc\r\nX-Injected: 1"},
                 "option --token: The token holds a control character (such as a line break); "
                 "check that it was copied whole and alone"}),
    [](const auto& param_info) { return std::string(param_info.param.title); });

TEST(Arguments, HelpEndsWithStatusZeroAndTheFilledHelpTexts) {
    // Help ends parsing where it stands, so the later "--bogus" is not reported. In "-hp6000" the
    // text after h starts with a known option letter, so help wins, unlike "-hx" above.
    for (const Args& args :
         {Args{"-h"}, Args{"--he"}, Args{"-n", "x", "--help", "--bogus"}, Args{"-hp6000"}}) {
        try {
            Arguments().parse_args(args);
            FAIL() << "no exit for " << args.front();
        } catch (const ArgumentsExit& e) {
            EXPECT_EQ(e.status, 0);
            EXPECT_NE(e.output.find("\nVelmora QRA Agent\n"), std::string::npos);
            EXPECT_NE(e.output.find(" default=5400\n"), std::string::npos) << e.output;
            EXPECT_NE(e.output.find("Default=localhost"), std::string::npos);
            EXPECT_NE(e.output.find("Retry authentication indefinitely"), std::string::npos);
            EXPECT_EQ(e.output, Arguments().format_help());
        }
    }
}

TEST(Arguments, ReadsTheProcessCommandLineAfterTheProgramName) {
    // The count of 5 includes the program name, which is skipped. The array has no closing null
    // pointer, so the count alone must bound the reading.
    const char* argv[] = {"velmoraAIagent", "-p", "7000", "--", "-x"};
    const AgentOptions o = Arguments().parse_args(5, argv);
    EXPECT_EQ(o.port, 7000);
    EXPECT_EQ(o.extraXqtArgs, (Args{"-x"}));
}

}  // namespace
}  // namespace velmora::agent
