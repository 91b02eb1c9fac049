/*
 * Checks what the relay answers when the tool cannot be reached, when a message is malformed, and
 * when the tool's answer does not fit into JSON. The fixture points a relay at a loopback port
 * where nobody listens, while the canned drive feeds fixed XML through the same path; both kinds
 * of test send messages through relayCommand and decode base64 records before comparing. The
 * remaining tests call the helpers for script files, record encoding and screen images directly,
 * without a relay. Expected failure records come from failure_json, so a change to their shape has
 * to be made there as well.
 */
#include "drive/command_relay.h"

#include "common/base64.h"
#include "drive/result_text.h"
#include "drive/vel_drive_starter.h"

#include <gtest/gtest.h>

#include <png.h>
#include "common/tests/loopback_port.h"
#include "common/tests/temp_tree.h"
#include "common/utf8.h"
#include "drive/tests/canned_drive.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace velmora::drive {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Undoes the packing of a record in a reply, base64 around JSON text, so that cases can state
// their payload as plain Json. A payload that is not a string throws and fails the test.
Json decode_record(const Json& encoded) {
    return Json::parse(base64_decode_lenient(encoded.get<std::string>()));
}

// The fault text expected for calls that find no listener on the drive port.
const char* const REFUSED = "Failed to establish XMLRPC communication with Velmora Functional";

// Spelled out instead of calling failure_record, so a change in that record's shape shows up as a
// mismatch. Nothing is stripped here: messages must be passed without angle brackets.
Json failure_json(const std::string& e) {
    return {{"Output", e},
            {"Result",
             {{"Status", "Failure"}, {"Errors", "1.0"}, {"Successes", "0.0"}, {"faultString", e}}}};
}

// Follows the object's own iteration order, so comparing the result with a list checks the order
// of the members as well as their names.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

// The relay against a drive port with nothing behind it: every call fails with the bridge's
// failure record, which is what these replies carry.
class RelayWithoutTool : public ::testing::Test {
protected:
    // The unique session name is stamped in local time; without a pinned zone the expected name
    // would depend on the machine. setenv alone may not reach the C library's cached zone, hence
    // tzset.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // Declared before relay, which is constructed from it; swapping the two would hand the relay a
    // drive that does not exist yet.
    VelDriveStarter drive{{.driveExec = "velmora-functional",
                           .port = velmora::testing::free_loopback_port(),
                           .uuid = "uuid",
                           .server = "127.0.0.1:9"}};
    // The fixed clock stands at 2026-03-15 10:11:12 UTC, which the session name test expects to
    // see.
    CommandRelay relay{drive, [] { return std::chrono::system_clock::time_point(1773569472s); }};
    velmora::testing::TempTree tmp;
};

TEST_F(RelayWithoutTool, ReplyShapes) {
    struct Case {
        Json message;
        std::vector<std::string> keys;
        Json payload;  // the reply's "msg" or "result", records decoded
    };
    const Json refused = failure_json(REFUSED);
    // The first two cases show what "deferred" does to a script reply: it leads the members, and
    // the payload moves from the front to the end. The two Bogus cases differ in their text as
    // well.
    const Case cases[] = {
        {{{"cmd", "script"}, {"arg", {{"script", "put 1"}}}, {"velDriveMsgIdent", 7}},
         {"result", "velDriveMsgIdent"},
         refused},
        {{{"cmd", "script"}, {"arg", {{"script", "put 1"}}}, {"deferred", {{"k", 1}}}},
         {"deferred", "velDriveMsgIdent", "result"},
         refused},
        // Generic commands with a result text never echo "deferred".
        {{{"cmd", "ExecuteWithTimeout"}, {"arg", "cHV0IDE="}, {"deferred", "d"}},
         {"msg", "velDriveMsgIdent", "images"},
         refused},
        {{{"cmd", "Update"}, {"arg", nullptr}}, {"msg", "velDriveMsgIdent", "images"}, refused},
        // Recognised by nobody: empty result text.
        {{{"cmd", "Bogus"}, {"arg", "x"}}, {"msg", "velDriveMsgIdent"}, "No data here"},
        {{{"cmd", "Bogus"}, {"arg", "x"}, {"deferred", 3}},
         {"deferred", "velDriveMsgIdent", "msg"},
         ""},
        // The capture record goes back as it is, not encoded.
        {{{"cmd", "CaptureImage"}, {"arg", {{"path", "/s"}}}},
         {"result", "velDriveMsgIdent"},
         refused},
    };
    for (const auto& c : cases) {
        // A message without an ident is relayed with 0, and the reply must still carry that 0.
        const Json ident = c.message.value("velDriveMsgIdent", Json(0));
        const auto reply = relay.relayCommand(c.message, ident);
        ASSERT_TRUE(reply) << c.message.dump();
        EXPECT_EQ(keys(*reply), c.keys) << c.message.dump();
        EXPECT_EQ((*reply)["velDriveMsgIdent"], ident);
        if (c.keys.front() == "deferred") {
            EXPECT_EQ((*reply)["deferred"], c.message["deferred"]);
        }
        // The payload sits under one of three keys, depending on the command. If none is there,
        // operator[] adds a null under the last one, which then fails the comparison.
        const Json& payload = reply->contains("msg")      ? (*reply)["msg"]
                              : reply->contains("result") ? (*reply)["result"]
                                                          : (*reply)["sutscreen"];
        // A string where the case expects an object must be a packed record. The Bogus texts are
        // strings on both sides and are compared as they are.
        const bool encoded = payload.is_string() && c.payload.is_object();
        EXPECT_EQ(encoded ? decode_record(payload) : payload, c.payload) << c.message.dump();
        // The failure text names no PNG, so the image map has to be there but empty.
        if (c.keys.back() == "images") {
            EXPECT_EQ((*reply)["images"], Json::object());
        }
    }
}

TEST_F(RelayWithoutTool, ScriptFileRepliesWithThePlainResultText) {
    // The script has to exist, since a missing file makes relayCommand throw instead of replying.
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // relay reads it.
    std::ofstream(tmp / "s.script") << "put 1\r\n";
    const Json message = {{"cmd", "scriptFile"},
                          {"arg", {{"path", tmp.root().string()}, {"scriptFile", "s.script"}}},
                          {"velDriveMsgIdent", 4}};
    const auto reply = relay.relayCommand(message, 4);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Json{{"result", std::string("Status=Failure, Errors=1.0, Successes=0.0, "
                                                   "faultString=") +
                                           REFUSED},
                            {"velDriveMsgIdent", 4}}));
}

TEST_F(RelayWithoutTool, StartSessionNotesTheSessionBeforeRunning) {
    const std::string missing = (tmp / "no such suite").string();
    const auto reply =
        relay.relayCommand({{"cmd", "StartSession"}, {"arg", missing + "/"}}, Json(1));
    ASSERT_TRUE(reply);
    // The failure names the path without its trailing slash, whereas the session directory checked
    // next keeps the slash. That it is set at all shows that a failing StartSession still notes
    // the session.
    EXPECT_EQ(decode_record((*reply)["msg"]),
              failure_json("Unable to StartSession: path " + missing + " does not exist"));
    EXPECT_EQ(relay.image_handling().sessionDirectory, missing + "/");
    // After the final slash the last path element is empty, so the name is just "_" and the time,
    // with six digits for the fraction of a second.
    EXPECT_EQ(relay.image_handling().uniqueSessionName, "_20260315101112000000");
}

// An unreachable tool leads to a reply, but a message that cannot be carried out as sent makes
// relayCommand throw, so callers must be ready for both.
TEST_F(RelayWithoutTool, FailingMessagesThrow) {
    // The byte 0xff never occurs in valid UTF-8, so this file cannot be read as text.
    std::ofstream(tmp / "bad.script", std::ios::binary) << "put \xff\n";
    const Json messages[] = {
        {{"cmd", "script"}},  // no arg
        {{"cmd", "scriptFile"}, {"arg", {{"path", tmp.root().string()}, {"scriptFile", "none"}}}},
        {{"cmd", "scriptFile"},
         {"arg", {{"path", tmp.root().string()}, {"scriptFile", "bad.script"}}}},
        {{"cmd", "ExecuteWithTimeout"}, {"arg", "cHV0I"}},  // dangling group
        {{"cmd", "ExecuteWithTimeout"}, {"arg", 5}},
        {{"cmd", "GetScreen"}, {"arg", {{"path", "/s"}}}},  // no screen, no PNG
    };
    for (const auto& m : messages) EXPECT_THROW(relay.relayCommand(m, 0), std::exception) << m;
}

// Answers that cannot go into a reply as they are: texts that are not UTF-8, and values that
// JSON cannot carry. Every command is still answered, in its own reply form.
TEST(RelayAgainstCannedDrive, EveryCommandIsAnsweredWhateverTheToolSent) {
    // The value goes in as raw XML without escaping; callers write &gt; themselves where the text
    // holds a bracket.
    const auto member = [](const std::string& name, const std::string& value_xml) {
        return "<member><name>" + name + "</name><value>" + value_xml + "</value></member>";
    };
    const std::string date = "<dateTime.iso8601>20260315T10:11:12</dateTime.iso8601>";
    // 0xe9 would begin a three-byte sequence but a space follows it, and 0xff and 0xfe are never
    // valid.
    const std::string broken = "caf\xe9 \xff\xfe ok";
    // Answers are chosen by method name alone, so each "execute" call gets the same listing
    // whatever script it carries.
    testing::CannedDrive tool({
        // A connected system whose entry carries a date: fine for finding it, not for JSON.
        {"execute",
         testing::CannedDrive::response(
             "<struct>" + member("Output", "listed") +
             member("Result",
                    "<struct>" +
                        member("ReturnValue", "<array><data><value><struct>" + member("Name", "A") +
                                                  member("Status", "Connected") +
                                                  member("RunDate", date) +
                                                  "</struct></value></data></array>") +
                        "</struct>") +
             "</struct>")},
        {"ExecuteWithTimeout",
         testing::CannedDrive::response("<struct>" + member("Output", "&gt;&gt;&gt; x\n" + broken) +
                                        member("\xff", "<int>1</int>") + "</struct>")},
        {"Update", testing::CannedDrive::response(
                       "<struct>" + member("Output", "ok") +
                       member("Result", "<array><data><value>" + date + "</value></data></array>") +
                       "</struct>")},
        {"CaptureImage", testing::CannedDrive::response(
                             "<struct>" + member("Image", "<base64>AAEC</base64>") + "</struct>")},
    });
    // tool is declared first and therefore destroyed last, so its port keeps answering for as long
    // as the drive and the relay live.
    VelDriveStarter drive({.driveExec = "velmora-functional", .port = tool.port()});
    CommandRelay relay{drive};

    const Json date_failure = failure_json("a dateTime value of the tool has no JSON form");
    const Json binary_failure = failure_json("a base64 value of the tool has no JSON form");
    struct Case {
        Json message;
        const char* payload_key;
        Json payload;  // records decoded
    };
    // The first case shows that the packed record is not filtered: the ">>>" echo line stays.
    // Broken bytes are replaced in member names too, so the name 0xff arrives as U+FFFD. The other
    // cases expect a failure record in place of the tool's answer.
    const Case cases[] = {
        {{{"cmd", "ExecuteWithTimeout"}, {"arg", "eA=="}},
         "msg",
         {{"Output", ">>> x\n" + utf8::to_valid(broken)}, {"\xEF\xBF\xBD", 1}}},
        {{{"cmd", "Update"}, {"arg", ""}}, "msg", date_failure},
        {{{"cmd", "script"}, {"arg", {{"script", "put 1"}}}}, "result", date_failure},
        {{{"cmd", "CaptureImage"}, {"arg", {{"path", "/s"}, {"imageName", "i.png"}}}},
         "result",
         binary_failure},
    };
    for (const auto& c : cases) {
        const auto reply = relay.relayCommand(c.message, 9);
        ASSERT_TRUE(reply) << c.message.dump();
        // The link writes the reply as text: that must not fail either.
        EXPECT_NO_THROW(dump_json_text(*reply, INDENTED_TEXT)) << c.message.dump();
        const Json& payload = (*reply)[c.payload_key];
        EXPECT_EQ(payload.is_string() ? decode_record(payload) : payload, c.payload)
            << c.message.dump();
        if (reply->contains("images")) {
            EXPECT_EQ((*reply)["images"], Json::object());
        }
    }
}

// CR LF counts as one line end and so does a lone CR, while the two UTF-8 bytes of the last line
// pass through untouched.
TEST(ReadScriptFile, NormalisesLineEnds) {
    const velmora::testing::TempTree dir;
    dir.write("a.script", "one\r\ntwo\rthree\n\xc3\xa9");
    EXPECT_EQ(read_script_file(dir.root().string(), "a.script"), "one\ntwo\nthree\n\xc3\xa9");
    EXPECT_THROW(read_script_file(dir.root().string(), ""), std::exception);  // the folder itself
}

TEST(RecordJson, CleanedRecordAsBase64Url) {
    xmlrpc::Struct record{
        {"Output", "\xc3\xa9?>~"},
        {"Result", xmlrpc::Struct{{"RunDate", xmlrpc::DateTime{"20260315T10:11:12"}},
                                  {"n", std::int64_t{1}},
                                  {"r", 1.5},
                                  {"ok", true},
                                  {"none", xmlrpc::Nil{}},
                                  {"list", xmlrpc::Array{"?~"}}}}};
    EXPECT_THROW(record_as_base64_json(record), std::exception);  // a dateTime has no JSON form
    // Works in place: the RunDate becomes its text, and the same record that was refused above can
    // now be written.
    cleanDictForJSON(record);
    EXPECT_EQ(
        record_as_base64_json(record),
        "eyJPdXRwdXQiOiAiXHUwMGU5Pz5-IiwgIlJlc3VsdCI6IHsiUnVuRGF0ZSI6ICIyMDI2MDMxNVQxMDoxMToxMi"
        "IsICJuIjogMSwgInIiOiAxLjUsICJvayI6IHRydWUsICJub25lIjogbnVsbCwgImxpc3QiOiBbIj9-Il19fQ==");

    // Arrays are not cleaned: a RunDate inside one still cannot be written.
    xmlrpc::Struct nested{
        {"Result", xmlrpc::Array{xmlrpc::Struct{{"RunDate", xmlrpc::DateTime{"x"}}}}}};
    cleanDictForJSON(nested);
    EXPECT_THROW(record_as_base64_json(nested), std::exception);
    xmlrpc::Struct binary{{"Output", xmlrpc::Binary{"\x01"}}};
    EXPECT_THROW(record_as_base64_json(binary), std::exception);
}

// Sizes are passed separately from the data, so that tests can build records whose pixels do not
// match their dimensions.
xmlrpc::Struct screen_record(std::string data, std::int64_t width, std::int64_t height) {
    return {{"Output", "SUT A screen captured."},
            {"Result", xmlrpc::Struct{{"sutName", "A"},
                                      {"data", xmlrpc::Binary{std::move(data)}},
                                      {"width", width},
                                      {"height", height}}}};
}

// Reads the PNG back with libpng and compares pixels rather than file bytes, so the test does not
// depend on how the image was compressed. The explicit lengths of 9 matter because the first
// literal holds zero bytes, at which a plain C string would end.
TEST(SutScreenSave, EncodesRgbRowsFromTheTop) {
    // 3 x 2 pixels, then bytes past the image that must be ignored.
    const std::string rgb = std::string("\xff\x00\x00\x00\xff\x00\x00\x00\xff", 9) +
                            std::string("\x10\x20\x30\x40\x50\x60\x70\x80\x90", 9) + "extra";
    const std::string png = sutScreenSave(screen_record(rgb, 3, 2));

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
    // Set after the header has been read, this makes libpng deliver 3 bytes per pixel, so the
    // buffer below comes to 3 * 2 * 3 = 18 bytes.
    image.format = PNG_FORMAT_RGB;
    ASSERT_EQ(image.width, 3u);
    ASSERT_EQ(image.height, 2u);
    std::string pixels(PNG_IMAGE_SIZE(image), '\0');
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    EXPECT_EQ(pixels, rgb.substr(0, 18));

    // 17 bytes are one short of what 3x2 pixels need; an empty image and a record without any
    // members must be refused too.
    EXPECT_THROW(sutScreenSave(screen_record(rgb.substr(0, 17), 3, 2)), std::exception);
    EXPECT_THROW(sutScreenSave(screen_record("", 0, 0)), std::exception);
    EXPECT_THROW(sutScreenSave({}), std::exception);
}

}  // namespace
}  // namespace velmora::drive
