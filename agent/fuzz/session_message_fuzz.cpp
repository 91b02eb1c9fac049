// Feeds arbitrary bytes as a server message through the session: parsing, routing to the
// registration, the drive relay and the action table, and the reply's text as the link writes
// it. The drive, the file actions and the asset downloads are stand-ins that answer from the
// message itself, so nothing outside the process is touched. Only a message that lacks a member its
// kind requires, or holds one of the wrong kind, may fail; every reply must write as text.

#include "agent/agent_id_cache.h"
#include "agent/file_actions.h"
#include "agent/session.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace {

using namespace velmora;
using namespace velmora::agent;

// Writes every reply as the real link would, and drops it.
class TextLink final : public ServerLink {
public:
    explicit TextLink(std::shared_ptr<const Json> ident) : ident_(std::move(ident)) {}
    void run() override {}
    void send(const Json& message) override {
        if (outgoing_text(message, *ident_).empty()) std::abort();
    }
    void close() override {}

private:
    std::shared_ptr<const Json> ident_;
};

// Answers each command with a record made of its own argument.
struct EchoDrive final : DriveBridge {
    void set_cloud_sut_enabled() override {}
    void init_ed() override {}
    std::optional<Json> relayCommand(const Json& message, const Json& ident) override {
        if (!message.contains("arg")) return std::nullopt;
        return Json{{"msg", message["arg"]}, {"velDriveMsgIdent", ident}};
    }
    void close() override {}
};

// Takes the asset actions without downloading anything.
struct IdleController final : suites::AssetControllerBase {
    void start() override {}
    void stop() override {}
    void download_asset(const std::filesystem::path&, const std::string&) override {}
    void cancel_download() override {}
    Json get_result() const override { return Json{{"status", "idle"}}; }
};

struct Session {
    std::filesystem::path folder;
    std::unique_ptr<AgentIDCache> cache;
    std::unique_ptr<Top> top;

    Session() {
        auto logger =
            std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>());
        logger->set_level(spdlog::level::debug);  // the debug dump of each message runs too
        spdlog::set_default_logger(logger);
        folder = std::filesystem::temp_directory_path() /
                 ("session_message_fuzz_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        cache = std::make_unique<AgentIDCache>(folder);
        renew();
    }
    ~Session() {
        top.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    // A fresh session, once an "error" message has ended the previous one.
    void renew() {
        AgentOptions options;
        options.server = "qra.test:8443";
        options.name = "fuzz";
        options.ssl = false;
        options.designMode = true;
        TestReplacements parts;
        parts.make_link = [](std::shared_ptr<const Json> ident, MessageCallback, EventCallback,
                             EventCallback) { return std::make_unique<TextLink>(ident); };
        parts.make_drive = [](const AgentOptions&, const std::string&) {
            return std::make_shared<EchoDrive>();
        };
        parts.discover_address = [] { return HostAddress{"10.1.2.3", "lab.example.com"}; };
        top = std::make_unique<Top>(options, std::make_shared<IdleController>(), *cache,
                                    std::function<void()>{}, std::move(parts));
        // The file actions answer with the message they were given; "fail" makes them throw.
        ActionTable file_actions;
        add_file_actions(file_actions);
        for (const auto& [name, real] : file_actions) {
            top->actions()[name] = [](const Json& message) -> Json {
                if (message.contains("fail")) throw std::runtime_error("action failed");
                return Json::array({message});
            };
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Session session;
    try {
        session.top->wsMessageReceived(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const MissingKeyError&) {
    } catch (const std::invalid_argument&) {
        // a request whose fields are missing or of the wrong kind (the download request)
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) != "action failed") throw;
    }
    if (session.top->shutting_down()) session.renew();
    return 0;
}
