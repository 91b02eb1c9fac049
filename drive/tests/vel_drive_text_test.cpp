/*
 * Checks two text-facing jobs of the drive starter: turning response values into plain text, and
 * building the runner's launch command. The text tests pass hand-built xmlrpc values to functions
 * that need no starter object and mostly compare whole strings, so a changed separator or quote
 * style fails them. The launch tests construct a starter from its options and read the result back
 * as a list or as a display line. Each test builds its own objects, so the tests share no state
 * and can run in any order.
 */
#include "drive/result_text.h"
#include "drive/vel_drive_starter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <string>
#include <vector>

namespace velmora::drive {
namespace {

using xmlrpc::Array;
using xmlrpc::Binary;
using xmlrpc::DateTime;
using xmlrpc::Nil;
using xmlrpc::Struct;
using xmlrpc::Value;

TEST(StringFromResponse, FlattensTheRecordInMemberOrder) {
    const Struct record{
        {"Output", Value(">>> put 1\n1 <b>\n<<< done")},
        {"Result", Value(Struct{{"Status", Value("Success")},
                                {"RunDate", Value(DateTime{"20240102T03:04:05"})},
                                {"ReturnValue", Value(Array{Value("a"), Value(2), Value(2.0)})},
                                {"Map", Value(Struct{{"k", Value("it's")}, {"n", Value(Nil{})}})},
                                {"Ok", Value(true)}})},
        {"Duration", Value(0.25)},
        {"Count", Value(3)},
    };
    // The Output text loses its two echo lines, and "1 <b>" becomes "1 b". Result is opened up
    // into its own name=value pairs, while Map, one level further down, keeps its braces. A string
    // stands bare as a pair's value but is quoted inside an array or map. Every pair ends in ", ",
    // the last one included.
    EXPECT_EQ(VelDriveStarter::stringFromResponse(record),
              "Output=1 b, Result=Status=Success, RunDate=20240102T03:04:05, "
              "ReturnValue=['a', 2, 2.0], Map={'k': \"it's\", 'n': None}, Ok=True, "
              "Duration=0.25, Count=3, ");
    EXPECT_EQ(VelDriveStarter::stringFromResponse({}), "");
    // A "Result" that is not a struct is written like any other member.
    EXPECT_EQ(VelDriveStarter::stringFromResponse({{"Result", Value("x")}}), "Result=x, ");
}

TEST(StringFromResponse, ValueTextsOfTheRemainingKinds) {
    struct Case {
        Value value;
        const char* text;
    };
    // Bytes standing alone are written as text, with the invalid byte FF replaced by U+FFFD, but
    // inside an array only their size appears. A quoted string switches to double quotes when it
    // holds an apostrophe and no double quote; with both present, as in the "say" case, single
    // quotes stay and the apostrophe is escaped.
    const Case cases[] = {
        {Value(false), "False"},
        {Value(1e16), "1e+16"},
        {Value(Binary{"put 1"}), "put 1"},
        {Value(Binary{"\xFF"}), "\xEF\xBF\xBD"},
        {Value(Array{Value(Binary{"abc"})}), "[<binary 3 bytes>]"},
        {Value(Array{Value("a\\b\n\x01")}), "['a\\\\b\\n\\x01']"},
        {Value(Array{Value("say \"hi\" it's")}), "['say \"hi\" it\\'s']"},
        {Value(Struct{}), "{}"},
        {Value(Array{Value(Array{}), Value(DateTime{"20240102T03:04:05"})}),
         "[[], 20240102T03:04:05]"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_text(c.value), c.text) << c.text;
}

TEST(FilterVelmoraFunctionalOutput, DropsEchoLinesAndAngleBrackets) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A dropped line takes a line break with it: in the first case both neighbours of "1" vanish
    // and no newline is left. The indented ">>>" does not stand at a line start, so that line
    // stays and loses just its brackets, which leaves three spaces before "kept".
    const Case cases[] = {
        {">>> put 1\n1\n<<< done", "1"},
        {"a<b>c\n>>>\n  >>> kept\nx>>>", "abc\n   kept\nx"},
        {"", ""},
        {"line\n", "line\n"},
        {"\n\n", "\n\n"},
        // Only a line start counts: a CR inside a line does not begin a new one.
        {"text\r>>> kept", "text\r kept"},
        {"<<<", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VelDriveStarter::filterVelmoraFunctionalOutput(c.in), c.out) << c.in;
}

TEST(FilterVelmoraFunctionalOutput, LongOutputDoesNotExhaustTheStack) {
    // One line of four million characters makes a matcher that recurses per character run out of
    // stack. The expected size also shows that the newline before the dropped last line is gone.
    std::string big(4'000'000, 'x');
    big += "\n<<< done";
    EXPECT_EQ(VelDriveStarter::filterVelmoraFunctionalOutput(big).size(), 4'000'000u);
}

TEST(WholeNumber, ConvertsOrRefuses) {
    EXPECT_EQ(whole_number(Value(std::int64_t{-7})), -7);
    EXPECT_EQ(whole_number(Value(true)), 1);
    EXPECT_EQ(whole_number(Value(12.9)), 12);
    // The lower bound, -2^63, is exact as a double and is accepted. INT64_MAX is not: it rounds up
    // to 2^63, so the upper limit must be exclusive, and 9223372036854775808.0 is among the
    // refused values below.
    EXPECT_EQ(whole_number(Value(-9223372036854775808.0)), INT64_MIN);
    EXPECT_EQ(whole_number(Value(" +42 ")), 42);
    // Reals outside the 64-bit range, and texts that are not whole numbers, are refused rather
    // than converted to an arbitrary value.
    for (const auto& bad : {Value(9223372036854775808.0), Value(-1e300), Value(1e19),
                            Value(std::nan("")), Value("4.5"), Value(""), Value(Nil{})})
        EXPECT_THROW(whole_number(bad), std::invalid_argument) << value_text(bad);
}

TEST(FailureRecord, CarriesTheMessageWithoutAngleBrackets) {
    const std::string message = "Fault 1: '<Unable> to connect'";
    EXPECT_EQ(failure_text(message),
              "Status=Failure, Errors=1.0, Successes=0.0, faultString=Fault 1: 'Unable to "
              "connect'");
    // The message appears twice, as Output and as faultString, both times without brackets. Errors
    // and Successes are expected as strings, not reals.
    const Struct expected{
        {"Output", Value("Fault 1: 'Unable to connect'")},
        {"Result", Value(Struct{{"Status", Value("Failure")},
                                {"Errors", Value("1.0")},
                                {"Successes", Value("0.0")},
                                {"faultString", Value("Fault 1: 'Unable to connect'")}})}};
    EXPECT_EQ(failure_record(message), expected);
}

struct LaunchCase {
    const char* name;
    bool xqtgui;
    std::string server;
    bool ssl;
    bool debug;
    std::vector<std::string> extra;
    std::vector<std::string> expected_tail;  // after the work-queue pair
    // Both addresses follow from server and ssl: https and wss with ssl, http and ws without. A
    // port in server is carried over unchanged.
    const char* base_url;
    const char* broker_url;
};

TEST(LaunchList, ElementsInOrderForEachSetting) {
    const LaunchCase cases[] = {
        {"plain",
         false,
         "qra.example",
         true,
         false,
         {},
         {"-qra-auth-token", "tok", "-BonjourDiscoveryEnabled", "0", "-RedirectOutputToFile",
          "Yes"},
         "https://qra.example",
         "wss://qra.example/mq/fedrive"},
        {"no ssl, server with port, everything on",
         true,
         "127.0.0.1:8443",
         false,
         true,
         {"-x", "1"},
         {"-qra-auth-token", "tok", "-BonjourDiscoveryEnabled", "0", "-runGUI", "Yes",
          "-RedirectOutputToFile", "Yes", "-drivelogging", "1", "-x", "1"},
         "http://127.0.0.1:8443",
         "ws://127.0.0.1:8443/mq/fedrive"},
    };
    for (const auto& c : cases) {
        // Designated initializers must follow the declaration order of the options type, so
        // reordering its fields breaks these calls.
        VelDriveStarter drive({.driveExec = "/opt/xqt/runner",
                               .port = 5400,
                               .xqtgui = c.xqtgui,
                               .uuid = "u-u-i-d",
                               .server = c.server,
                               .ssl = c.ssl,
                               .token = "tok",
                               .debug = c.debug,
                               .extraXqtArgs = c.extra});
        // These nine entries have the same shape in every case. The numeric port turns into text,
        // and the queue name ends in the uuid.
        std::vector<std::string> expected{
            "/opt/xqt/runner", "-driveport",      "5400",
            "-qra-base-url",   c.base_url,        "-qra-broker-url",
            c.broker_url,      "-qra-work-queue", "/amq/queue/fedrive.u-u-i-d"};
        expected.insert(expected.end(), c.expected_tail.begin(), c.expected_tail.end());
        EXPECT_EQ(drive.velDriveCommand(), expected) << c.name;
    }
}

TEST(LaunchList, CloudFlagComesLastAndOnlyOnce) {
    // Launch setting off: init_ed only prepares the list, every registration.
    VelDriveStarter drive({.driveExec = "exe",
                           .port = 5400,
                           .uuid = "id",
                           .server = "s",
                           .ssl = true,
                           .token = "tok",
                           .extraXqtArgs = {"-extra"}});
    drive.init_ed();
    EXPECT_EQ(drive.velDriveCommand().back(), "-extra");
    // Calling init_ed twice with the flag set shows that preparing the list again does not repeat
    // the cloud pair.
    drive.cloud_sut_enabled = true;
    drive.init_ed();
    drive.init_ed();
    const auto cmd = drive.velDriveCommand();
    // An ASSERT, because end() - 3 below is undefined on a shorter list.
    ASSERT_GE(cmd.size(), 3u);
    // The expected vector needs its outer parentheses: the preprocessor would otherwise split the
    // macro arguments at the commas inside the braces.
    EXPECT_EQ(std::vector<std::string>(cmd.end() - 3, cmd.end()),
              (std::vector<std::string>{"-extra", "-CloudSutEnabled", "Yes"}));
    EXPECT_EQ(std::count(cmd.begin(), cmd.end(), "-CloudSutEnabled"), 1);
    EXPECT_FALSE(drive.velDriveProcess());
    EXPECT_FALSE(drive.launch_under_way());
}

TEST(LaunchList, DisplayedLineLeavesOutTheToken) {
    VelDriveStarter drive({.driveExec = "exe",
                           .port = 5400,
                           .uuid = "id",
                           .server = "s:1",
                           .token = "s3cr3t-token",
                           .extraXqtArgs = {"-more"}});
    // The name -qra-auth-token stays in the line, but its value is skipped. Each element is
    // preceded by a space, hence the gap after the opening quote and none before the closing one.
    EXPECT_EQ(drive.display_xqt_command(),
              "Starting Velmora Functional with command: \" exe -driveport 5400 -qra-base-url "
              "http://s:1 -qra-broker-url ws://s:1/mq/fedrive -qra-work-queue "
              "/amq/queue/fedrive.id -qra-auth-token -BonjourDiscoveryEnabled 0 "
              "-RedirectOutputToFile Yes -more\"");
}

}  // namespace
}  // namespace velmora::drive
