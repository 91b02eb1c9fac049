#include "drive/command_relay.h"

#include "common/base64.h"
#include "drive/vel_drive_starter.h"

#include <gtest/gtest.h>

#include "drive/tests/loopback_port.h"
#include <png.h>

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

Json decode_record(const Json& encoded) {
    return Json::parse(base64_decode_lenient(encoded.get<std::string>()));
}

const char* const REFUSED = "Failed to establish XMLRPC communication with Velmora Functional";

Json failure_record(const std::string& e) {
    return {{"Output", e},
            {"Result",
             {{"Status", "Failure"}, {"Errors", "1.0"}, {"Successes", "0.0"}, {"faultString", e}}}};
}

std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

// The relay against a drive port with nothing behind it: every call fails with the bridge's
// failure record, which is what these replies carry.
class RelayWithoutTool : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        std::string pattern = (fs::temp_directory_path() / "relaytest-XXXXXX").string();
        tmp = mkdtemp(pattern.data());
    }
    void TearDown() override { fs::remove_all(tmp); }

    VelDriveStarter drive{"velmora-functional", testing::free_loopback_port(), false, "uuid", "127.0.0.1:9",
                          false, std::nullopt, false, false, false, {}};
    CommandRelay relay{drive, [] { return std::chrono::system_clock::time_point(1773569472s); }};
    fs::path tmp;
};

TEST_F(RelayWithoutTool, ReplyShapes) {
    struct Case {
        Json message;
        std::vector<std::string> keys;
        Json payload;  // the reply's "msg" or "result", records decoded
    };
    const Json refused = failure_record(REFUSED);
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
        const Json ident = c.message.value("velDriveMsgIdent", Json(0));
        const auto reply = relay.relayCommand(c.message, ident);
        ASSERT_TRUE(reply) << c.message.dump();
        EXPECT_EQ(keys(*reply), c.keys) << c.message.dump();
        EXPECT_EQ((*reply)["velDriveMsgIdent"], ident);
        if (c.keys.front() == "deferred") {
            EXPECT_EQ((*reply)["deferred"], c.message["deferred"]);
        }
        const Json& payload = reply->contains("msg") ? (*reply)["msg"]
                              : reply->contains("result") ? (*reply)["result"]
                                                          : (*reply)["sutscreen"];
        const bool encoded = payload.is_string() && c.payload.is_object();
        EXPECT_EQ(encoded ? decode_record(payload) : payload, c.payload) << c.message.dump();
        if (c.keys.back() == "images") {
            EXPECT_EQ((*reply)["images"], Json::object());
        }
    }
}

TEST_F(RelayWithoutTool, ScriptFileRepliesWithThePlainResultText) {
    std::ofstream(tmp / "s.script") << "put 1\r\n";
    const Json message = {{"cmd", "scriptFile"},
                          {"arg", {{"path", tmp.string()}, {"scriptFile", "s.script"}}},
                          {"velDriveMsgIdent", 4}};
    const auto reply = relay.relayCommand(message, 4);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Json{{"result", std::string("Status=Failure, Errors=1.0, Successes=0.0, "
                                                    "faultString=") + REFUSED},
                            {"velDriveMsgIdent", 4}}));
}

TEST_F(RelayWithoutTool, StartSessionNotesTheSessionBeforeRunning) {
    const std::string missing = (tmp / "no such suite").string();
    const auto reply =
        relay.relayCommand({{"cmd", "StartSession"}, {"arg", missing + "/"}}, Json(1));
    ASSERT_TRUE(reply);
    EXPECT_EQ(decode_record((*reply)["msg"]),
              failure_record("Unable to StartSession: path " + missing + " does not exist"));
    EXPECT_EQ(relay.imageHandling().sessionDirectory, missing + "/");
    EXPECT_EQ(relay.imageHandling().uniqueSessionName, "_20260315101112000000");
}

TEST_F(RelayWithoutTool, FailingMessagesThrow) {
    std::ofstream(tmp / "bad.script", std::ios::binary) << "put \xff\n";
    const Json messages[] = {
        {{"cmd", "script"}},                                             // no arg
        {{"cmd", "scriptFile"}, {"arg", {{"path", tmp.string()}, {"scriptFile", "none"}}}},
        {{"cmd", "scriptFile"}, {"arg", {{"path", tmp.string()}, {"scriptFile", "bad.script"}}}},
        {{"cmd", "ExecuteWithTimeout"}, {"arg", "cHV0I"}},               // dangling group
        {{"cmd", "ExecuteWithTimeout"}, {"arg", 5}},
        {{"cmd", "GetScreen"}, {"arg", {{"path", "/s"}}}},               // no screen, no PNG
    };
    for (const auto& m : messages) EXPECT_THROW(relay.relayCommand(m, 0), std::exception) << m;
}

TEST(ReadScriptFile, NormalisesLineEnds) {
    const auto dir = fs::temp_directory_path() / "relaytest-script";
    fs::create_directories(dir);
    std::ofstream(dir / "a.script", std::ios::binary) << "one\r\ntwo\rthree\n\xc3\xa9";
    EXPECT_EQ(readScriptFile(dir.string(), "a.script"), "one\ntwo\nthree\n\xc3\xa9");
    EXPECT_THROW(readScriptFile(dir.string(), ""), std::exception);  // the folder itself
    fs::remove_all(dir);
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
    EXPECT_THROW(recordAsBase64Json(record), std::exception);  // a dateTime has no JSON form
    cleanDictForJSON(record);
    EXPECT_EQ(recordAsBase64Json(record),
              "eyJPdXRwdXQiOiAiXHUwMGU5Pz5-IiwgIlJlc3VsdCI6IHsiUnVuRGF0ZSI6ICIyMDI2MDMxNVQxMDoxMToxMi"
              "IsICJuIjogMSwgInIiOiAxLjUsICJvayI6IHRydWUsICJub25lIjogbnVsbCwgImxpc3QiOiBbIj9-Il19fQ==");

    // Arrays are not cleaned: a RunDate inside one still cannot be written.
    xmlrpc::Struct nested{
        {"Result", xmlrpc::Array{xmlrpc::Struct{{"RunDate", xmlrpc::DateTime{"x"}}}}}};
    cleanDictForJSON(nested);
    EXPECT_THROW(recordAsBase64Json(nested), std::exception);
    xmlrpc::Struct binary{{"Output", xmlrpc::Binary{"\x01"}}};
    EXPECT_THROW(recordAsBase64Json(binary), std::exception);
}

xmlrpc::Struct screen_record(std::string data, std::int64_t width, std::int64_t height) {
    return {{"Output", "SUT A screen captured."},
            {"Result", xmlrpc::Struct{{"sutName", "A"},
                                      {"data", xmlrpc::Binary{std::move(data)}},
                                      {"width", width},
                                      {"height", height}}}};
}

TEST(SutScreenSave, EncodesRgbRowsFromTheTop) {
    // 3 x 2 pixels, then bytes past the image that must be ignored.
    const std::string rgb = std::string("\xff\x00\x00\x00\xff\x00\x00\x00\xff", 9) +
                            std::string("\x10\x20\x30\x40\x50\x60\x70\x80\x90", 9) + "extra";
    const std::string png = sutScreenSave(screen_record(rgb, 3, 2));

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
    image.format = PNG_FORMAT_RGB;
    ASSERT_EQ(image.width, 3u);
    ASSERT_EQ(image.height, 2u);
    std::string pixels(PNG_IMAGE_SIZE(image), '\0');
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    EXPECT_EQ(pixels, rgb.substr(0, 18));

    EXPECT_THROW(sutScreenSave(screen_record(rgb.substr(0, 17), 3, 2)), std::exception);
    EXPECT_THROW(sutScreenSave(screen_record("", 0, 0)), std::exception);
    EXPECT_THROW(sutScreenSave({}), std::exception);
}

}  // namespace
}  // namespace velmora::drive
