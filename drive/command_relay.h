#pragma once

#include "common/json_text.h"
#include "drive/image_handling.h"
#include "drive/xmlrpc_value.h"

#include <optional>
#include <string>

namespace velmora::drive {

class VelDriveStarter;

// The session's command plug-in: runs a "cmd" message on the functional tool and builds the
// reply. Holds the result-image state of one session.
class CommandRelay {
public:
    explicit CommandRelay(VelDriveStarter& drive);
    // The clock stamps unique session names (tests pass a fixed one).
    CommandRelay(VelDriveStarter& drive, ImageHandling::Clock clock);

    // Returns the reply to send, or nothing. Throws when the message fails (no reply is sent).
    std::optional<Json> relayCommand(const Json& message, const Json& ident);

    ImageHandling& image_handling() { return images_; }

private:
    VelDriveStarter& drive_;
    ImageHandling images_;
};

// Makes a result record writable as JSON: every "RunDate" (in nested structs too, not inside
// arrays) becomes its text.
void cleanDictForJSON(xmlrpc::Struct& record);

// The record as one-line JSON (", " and ": ", \u escapes, member order kept), base64 with the
// URL-safe alphabet and padding. Throws when the record holds a value JSON cannot carry.
std::string record_as_base64_json(const xmlrpc::Struct& record);

// PNG bytes of a screen record's "Result" ("width", "height", raw RGB "data"). Throws when the
// record holds no readable screen.
std::string sutScreenSave(const xmlrpc::Struct& record);

// A script file's text: UTF-8, line ends normalised to "\n". Throws when it cannot be read.
std::string read_script_file(const std::string& folder, const std::string& fileName);

}  // namespace velmora::drive
