#include "drive/image_handling.h"

#include "common/base64.h"
#include "common/file_io.h"
#include "common/log.h"
#include "common/utf8.h"
#include "drive/result_text.h"

#include <boost/regex.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::drive {
namespace fs = std::filesystem;

namespace {

// The tool's output names a result image after one of these words; the name runs to the last
// ".png" of the line. A name may begin with a non-ASCII letter (UTF-8 lead byte) as well. The
// whole match stays on one line: the blanks after the word exclude the line ends (LF, CR, FF)
// at which "." stops as well.
const boost::regex& image_regex() {
    static const boost::regex re(
        R"((?:Log|FAILURE|capturescreen|moveto|tracescreen)[ \t\v]+((?:\w|[\x80-\xFF]).*\.png))",
        boost::regex::perl);
    return re;
}

// White space as the regular expressions above see it ("C" locale).
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The names from the tool and the server are texts, kept exactly as given where no
// normalisation is asked for: (folder part, file name) split at the last "/", the folder part
// without its trailing separators unless it is nothing else.
std::pair<std::string, std::string> split_path(const std::string& p) {
    const auto slash = p.rfind('/');
    const std::size_t cut = slash == std::string::npos ? 0 : slash + 1;
    std::string head = p.substr(0, cut);
    std::string tail = p.substr(cut);
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
        while (!head.empty() && head.back() == '/') head.pop_back();
    }
    return {head, tail};
}

std::string base_name(const std::string& p) {
    return split_path(p).second;
}

std::string join_path(const std::string& a, const std::string& b) {
    return (fs::path(a) / b).string();
}

// The absolute, lexically normal form, without a trailing separator.
fs::path normal_absolute(const std::string& p) {
    fs::path normal = fs::absolute(p).lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// The real path with links followed as far as the path exists.
fs::path real_path(const std::string& p) {
    const fs::path absolute = normal_absolute(p);
    std::error_code ec;
    const auto resolved = fs::weakly_canonical(absolute, ec);
    return ec ? absolute : resolved;
}

std::string rel_path(const fs::path& path, const fs::path& start) {
    if (path.empty()) throw std::invalid_argument("an empty path has no relative form");
    const fs::path relative =
        normal_absolute(path.string()).lexically_relative(normal_absolute(start.string()));
    if (relative.empty())
        throw std::invalid_argument("no relative path from " + start.string() + " to " +
                                    path.string());
    return relative.generic_string();
}

std::string session_time_text(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return fmt::format("{}{:06d}", text, micros);
}

std::string spaces_as_percent20(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        if (is_space(c)) {
            out += "%20";
        } else {
            out += c;
        }
    }
    return out;
}

void replace_all(std::string& text, const std::string& needle, const std::string& replacement) {
    if (needle.empty()) return;
    std::string::size_type pos = text.find(needle);
    if (pos == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::string::size_type from = 0;
    while (pos != std::string::npos) {
        out.append(text, from, pos - from);
        out += replacement;
        from = pos + needle.size();
        pos = text.find(needle, from);
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

// Image names noted in a text, in the order first found: full path -> file name, and file
// name -> unique name.
struct Notes {
    std::vector<std::pair<std::string, std::string>> full;
    std::vector<std::pair<std::string, std::string>> names;

    static void note(std::vector<std::pair<std::string, std::string>>& list, const std::string& key,
                     const std::string& value) {
        for (auto& [k, v] : list) {
            if (k == key) {
                v = value;
                return;
            }
        }
        list.emplace_back(key, value);
    }

    void collect(const Json& images, const std::string& text) {
        for (const std::string& found : find_png_words(text)) {
            const auto [head, tail] = split_path(found);
            if (!head.empty()) note(full, found, tail);
            const auto image = images.find(tail);
            if (image != images.end()) {
                const auto& unique = image->at("uniquePath");
                note(names, tail, unique.is_string() ? unique.get<std::string>() : unique.dump());
            }
        }
    }

    // Every full path by its file name, then every file name by its unique name: literal
    // replace-all passes, one per note, each on the result of the one before.
    std::string apply(const std::string& text) const {
        std::vector<std::pair<std::string, std::string>> passes;
        passes.reserve(full.size() + names.size());
        for (const auto& [k, v] : full) passes.emplace_back(k, spaces_as_percent20(v));
        for (const auto& [k, v] : names) passes.emplace_back(k, spaces_as_percent20(v));
        return apply_passes(text, passes);
    }

    static std::string apply_passes(const std::string& text,
                                    const std::vector<std::pair<std::string, std::string>>& passes);
};

// A pass can only touch text that its needle matches. Every needle is a word found by
// find_png_words or its file name, so it ends in ".png" and holds no white space, and every
// replacement has its white space written as "%20". Each pass therefore stays inside one
// white-space-free word that contains ".png", and words never merge or split. The passes run
// word by word over those few words, which keeps tool output of many megabytes cheap.
std::string Notes::apply_passes(const std::string& text,
                                const std::vector<std::pair<std::string, std::string>>& passes) {
    if (passes.empty()) return text;

    // needle -> the passes that use it, in order; and the needle lengths to try at an anchor.
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_needle;
    std::vector<std::size_t> lengths;
    for (std::size_t k = 0; k < passes.size(); ++k) {
        by_needle[passes[k].first].push_back(k);
        lengths.push_back(passes[k].first.size());
    }
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());

    // The first pass at or after `from` whose needle occurs in the word. Any occurrence ends
    // right after a ".png" of the word, so only those ends are tried.
    const auto next_pass = [&](const std::string& word, std::size_t from) {
        std::size_t best = passes.size();
        for (auto at = word.find(".png"); at != std::string::npos; at = word.find(".png", at + 1)) {
            const std::size_t end = at + 4;
            for (const std::size_t len : lengths) {
                if (len > end) break;
                const auto hit = by_needle.find(std::string_view(word).substr(end - len, len));
                if (hit == by_needle.end()) continue;
                for (const std::size_t k : hit->second) {
                    if (k >= from) {
                        best = std::min(best, k);
                        break;
                    }
                }
            }
        }
        return best;
    };

    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (auto dot = text.find(".png"); dot != std::string::npos;) {
        std::size_t begin = dot;
        while (begin > copied && !is_space(text[begin - 1])) --begin;
        std::size_t end = dot + 4;
        while (end < text.size() && !is_space(text[end])) ++end;
        std::string word = text.substr(begin, end - begin);
        for (std::size_t k = next_pass(word, 0); k < passes.size(); k = next_pass(word, k + 1))
            replace_all(word, passes[k].first, passes[k].second);
        out.append(text, copied, begin - copied);
        out += word;
        copied = end;
        dot = text.find(".png", end);
    }
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace

// The matches of "\s(\S*\.png)\s", left to right, without overlap: a run of non-space
// characters ending in ".png" with white space on both sides, where the white space that ends
// one match cannot begin the next. Written out because the regular expression backtracks at
// every white-space character of outputs that are megabytes long.
std::vector<std::string> find_png_words(const std::string& text) {
    std::vector<std::string> words;
    std::size_t consumed = 0;  // text before this belongs to earlier matches
    for (auto dot = text.find(".png"); dot != std::string::npos; dot = text.find(".png", dot + 1)) {
        const std::size_t end = dot + 4;
        if (end >= text.size() || !is_space(text[end])) continue;
        std::size_t begin = dot;
        while (begin > 0 && !is_space(text[begin - 1])) --begin;
        if (begin == 0 || begin - 1 < consumed) continue;
        words.push_back(text.substr(begin, end - begin));
        consumed = end + 1;
        dot = end;
    }
    return words;
}

ImageHandling::ImageHandling(Clock clock) : clock_(std::move(clock)) {}

void ImageHandling::sessionLocationSetup(const Json& message) {
    if (!message.is_object()) return;
    const auto cmd = message.find("cmd");
    const auto arg = message.find("arg");
    if (cmd == message.end() || *cmd != "StartSession" || arg == message.end()) return;
    if (!arg->is_string())
        throw std::invalid_argument("StartSession argument is not a path text: " + arg->dump());
    sessionDirectory = arg->get<std::string>();
    uniqueSessionName = base_name(sessionDirectory) + "_" + session_time_text(clock_());
    log::root()->debug("sessionLocationSetup(data={}):sessionDirectory={}, uniqueSessionname={}",
                       message.dump(), sessionDirectory, uniqueSessionName);
}

Json ImageHandling::imageFileProcess(const xmlrpc::Struct& record) {
    const auto logger = log::root();
    Json images = Json::object();
    std::string logDirectory;

    try {
        const xmlrpc::Value* result = xmlrpc::find_member(record, "Result");
        const xmlrpc::Value* logFile = nullptr;
        if (result && result->is<xmlrpc::Struct>()) {
            logFile = xmlrpc::find_member(result->as<xmlrpc::Struct>(), "LogFile");
        } else if (result && result->is<std::string>() &&
                   result->as<std::string>().find("LogFile") != std::string::npos) {
            throw std::invalid_argument("the result is a text, not a struct with a log file");
        } else if (result && result->is<xmlrpc::Array>()) {
            const auto& items = result->as<xmlrpc::Array>();
            if (std::find(items.begin(), items.end(), xmlrpc::Value("LogFile")) != items.end())
                throw std::invalid_argument("the result is a list, not a struct with a log file");
        }
        if (logFile) {
            logger->debug(R"(imageFileProcess(resultDict["Result"]["LogFile"]={}))",
                          value_text(*logFile));
            if (!logFile->is<std::string>())
                throw std::invalid_argument("log file is not a path text: " + value_text(*logFile));
            const auto [folder, file] = split_path(logFile->as<std::string>());
            logDirectory = folder;
            logger->info("Using log directory {}, {}", folder, file);
        } else {
            logger->info(R"(Using existing log path "{}")", logDirectory);
            // The record can hold megabytes of output: only written out when it is logged.
            if (logger->should_log(spdlog::level::debug))
                logger->debug("imageFileProcess(resultDict={})", value_text(xmlrpc::Value(record)));
        }
    } catch (const std::exception& e) {
        logger->info("Error updating log path {}", e.what());
    }

    const xmlrpc::Value* output = xmlrpc::find_member(record, "Output");
    if (!output) return images;
    if (!output->is<std::string>()) {
        logger->info("returned value of {} is not iterable", value_text(*output));
        return images;
    }
    const std::string& text = output->as<std::string>();
    try {
        boost::sregex_iterator it(text.begin(), text.end(), image_regex(),
                                  boost::match_not_dot_newline);
        for (const boost::sregex_iterator end; it != end; ++it) {
            std::string path = (*it)[1].str();
            const auto [head, tail] = split_path(path);
            logger->debug(R"(processing image original="{}" head="{}" tail="{}" logDirectory="{}")",
                          path, head, tail, logDirectory);
            if (head.empty()) {
                try {
                    if (logDirectory.empty()) {
                        path = findLatestInSessionDirectory(tail);
                        logger->debug("using latest file in suite {}", path);
                    } else {
                        path = join_path(logDirectory, tail);
                        logger->debug(R"(Using discovered log directory "{}" on image file "{}")",
                                      logDirectory, tail);
                    }
                } catch (const std::exception& e) {
                    logger->info("Error constructing full path {}", e.what());
                }
            }
            logger->info("Encoding image {}", tail);
            try {
                const std::string contents = base64_encode(read_file(path));
                const std::string uniquePath = constructUniquePathName(path);
                logger->debug("image info to server: name={}, fullpath={}, uniquePath={}", tail,
                              path, uniquePath);
                // File names need not be UTF-8; the reply's texts must be.
                images[tail] = Json{{"fullpath", utf8::to_valid(path)},
                                    {"uniquePath", utf8::to_valid(uniquePath)},
                                    {"contents", contents}};
            } catch (const std::exception& e) {
                logger->info("Error encoding images {}", e.what());
            }
        }
    } catch (const std::exception& e) {
        logger->info("imageFileProcess() exception {}", e.what());
    }
    return images;
}

std::string ImageHandling::findLatestInSessionDirectory(const std::string& fileName) {
    std::string latest;
    std::optional<fs::file_time_type> latestTime;
    // Top down: a folder's files before its sub-folders, in listing order; links to folders
    // are listed but not entered; unreadable folders are passed over.
    std::vector<std::string> pending{join_path(sessionDirectory, "Results")};
    while (!pending.empty()) {
        const std::string folder = pending.back();
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) continue;
        std::vector<std::string> subfolders;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().string();
            std::error_code kind_ec;
            if (it->is_directory(kind_ec)) {
                if (!it->is_symlink(kind_ec)) subfolders.push_back(join_path(folder, name));
                continue;
            }
            if (name != fileName) continue;
            const std::string candidate = join_path(folder, name);
            const auto time = fs::last_write_time(candidate);  // a dangling link fails the search
            if (!latestTime || time > *latestTime) {
                latestTime = time;
                latest = candidate;
            }
        }
        // Visited in listing order: the stack takes them reversed.
        pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
    }
    return latest;
}

std::string ImageHandling::constructUniquePathName(const std::string& fullPathAndName) {
    const std::string relPath = is_subdir(fullPathAndName, sessionDirectory)
                                    ? rel_path(fullPathAndName, sessionDirectory)
                                    : base_name(fullPathAndName);
    std::string uniquePath = join_path(uniqueSessionName, relPath);
    std::replace(uniquePath.begin(), uniquePath.end(), '\\', '/');
    log::root()->debug("constructUniquePathName({}):{} uniqueSessionName={}, relPath={}",
                       fullPathAndName, uniquePath, uniqueSessionName, relPath);
    // Greedy group and "." for any character: the number lands before the last "?png".
    static const boost::regex ending("(.*).png", boost::regex::perl);
    uniquePath = boost::regex_replace(uniquePath, ending, "${1}_" + std::to_string(uniqId) + ".png",
                                      boost::match_not_dot_newline | boost::format_perl);
    ++uniqId;
    return uniquePath;
}

bool ImageHandling::is_subdir(const std::string& path, const std::string& directory) {
    try {
        const std::string relative = rel_path(real_path(path), real_path(directory));
        return !relative.starts_with("../");
    } catch (const std::exception& e) {
        log::root()->info("Can't determine a relative path due to ({})", e.what());
        return false;
    }
}

std::string ImageHandling::replaceImageFileNames(const Json& images, const std::string& text) {
    Notes notes;
    notes.collect(images, text);
    return notes.apply(text);
}

void ImageHandling::replaceImageFileNamesDict(const Json& images, xmlrpc::Struct& record) {
    Notes notes;
    for (auto& [key, value] : record) {
        if (value.is<xmlrpc::Struct>()) {
            replaceImageFileNamesDict(images, value.as<xmlrpc::Struct>());
        } else if (value.is<std::string>()) {
            auto& text = value.as<std::string>();
            notes.collect(images, text);
            text = notes.apply(text);
        }
    }
}

}  // namespace velmora::drive
