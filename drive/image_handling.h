#pragma once

#include "common/json_text.h"
#include "drive/xmlrpc_value.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora::drive {

// Result images of the functional tool: finds the PNG files that a command's output names,
// packs them for the server under unique names, and rewrites the names in the result. Also
// remembers the suite folder of the last "StartSession", which those unique names build on.
class ImageHandling {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The clock stamps the unique session name; tests pass a fixed one.
    explicit ImageHandling(Clock clock = [] { return std::chrono::system_clock::now(); });

    // Suite folder of the last "StartSession", exactly as the server sent it.
    std::string sessionDirectory;
    // "<last element of sessionDirectory>_<local time %Y%m%d%H%M%S%f>".
    std::string uniqueSessionName;
    // Images named so far in this session.
    std::int64_t uniqId = 0;

    // Notes the session location of a "StartSession" message; other messages change nothing.
    // Throws when the "StartSession" argument is not a text.
    void sessionLocationSetup(const Json& message);

    // The image map of a result record: file name -> {"fullpath", "uniquePath", "contents"}.
    // Failures for one image only leave that image out.
    Json imageFileProcess(const xmlrpc::Struct& record);

    // The text with every image path it names rewritten to the image's unique name.
    std::string replaceImageFileNames(const Json& images, const std::string& text);
    // The same for every text in the record, in place; nested structs are rewritten on their
    // own, arrays are left alone.
    void replaceImageFileNamesDict(const Json& images, xmlrpc::Struct& record);

    // Newest file called fileName under <sessionDirectory>/Results, or "" when there is none.
    std::string findLatestInSessionDirectory(const std::string& fileName);
    // The server-side name of an image: below uniqueSessionName, numbered with uniqId.
    std::string constructUniquePathName(const std::string& fullPathAndName);
    // True when path lies inside directory once both are resolved to real paths.
    bool is_subdir(const std::string& path, const std::string& directory);

private:
    Clock clock_;
};

// The image paths a text names: runs of non-space characters ending in ".png" with white space
// on both sides, left to right, without overlap (what "\s(\S*\.png)\s" finds).
std::vector<std::string> find_png_words(const std::string& text);

}  // namespace velmora::drive
