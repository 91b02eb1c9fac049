// Feeds arbitrary argument lists (the input split at NUL bytes) through the command-line parser.
// Only the parser's own outcomes may come out: options, a help or usage exit, or leftover
// arguments. Every accepted set of options must come back unchanged from its written-out form.

#include "agent/arguments.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using velmora::agent::AgentOptions;
using velmora::agent::Arguments;
using velmora::agent::ArgumentsExit;
using velmora::agent::InvalidArguments;

// The options as a command line that names every value explicitly ("--name=value").
std::vector<std::string> written_out(const AgentOptions& o) {
    std::vector<std::string> args = {"--server=" + o.server, "--port=" + std::to_string(o.port),
                                     "--driveExec=" + o.driveExec, "--name=" + o.name,
                                     "--suite-root-folder=" + o.suiteRootFolder};
    args.push_back(o.ssl ? "--ssl" : "--no-ssl");
    args.push_back(o.xqtgui ? "--xqtgui" : "--no-xqtgui");
    if (o.debug) args.push_back("--debug");
    if (o.cleanxqt) args.push_back("--clean-xqt");
    if (!o.startxqt) args.push_back("--no-start-xqt");
    if (o.designMode) args.push_back("--design-mode");
    if (o.retryAuth) args.push_back("--retry-auth");
    if (o.token) args.push_back("--token=" + *o.token);
    if (!o.extraXqtArgs.empty()) {
        args.push_back("--");
        args.insert(args.end(), o.extraXqtArgs.begin(), o.extraXqtArgs.end());
    }
    return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    for (std::size_t start = 0; start <= input.size() && args.size() < 64;) {
        const auto end = std::min(input.find('\0', start), input.size());
        args.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    if (input.empty()) args.clear();

    static const Arguments arguments;
    AgentOptions options;
    try {
        options = arguments.parse_args(args);
    } catch (const ArgumentsExit& e) {
        if ((e.status != 0 && e.status != 2) || e.output.empty()) std::abort();
        return 0;
    } catch (const InvalidArguments& e) {
        if (std::string_view(e.what()).rfind("Invalid argument(s): [", 0) != 0) std::abort();
        return 0;
    }
    if (!(arguments.parse_args(written_out(options)) == options)) std::abort();
    return 0;
}
