#include "agent/asset_actions.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string>

namespace velmora::agent {

namespace {

Json slot_reply(int status) {
    Json out = Json::object();
    out["status"] = status;
    out["error_message"] = nullptr;
    out["version"] = nullptr;
    return out;
}

// A member of the request's "arg" object that must be text; its absence fails the message.
std::string required_text(const Json& arg, const char* name) {
    if (!arg.is_object() || !arg.contains(name))
        throw std::invalid_argument(fmt::format("The download request has no \"{}\"", name));
    const Json& value = arg.at(name);
    if (!value.is_string())
        throw std::invalid_argument(fmt::format("The download request's \"{}\" is not text", name));
    return value.get<std::string>();
}

}  // namespace

void add_asset_actions(ActionTable& actions,
                       std::shared_ptr<suites::AssetControllerBase> controller) {
    actions["download_asset"] = [controller](const Json& message) {
        const Json arg = message.contains("arg") ? message.at("arg") : Json();
        const std::string path = required_text(arg, "path");
        const std::string version_id = required_text(arg, "version_id");
        controller->download_asset(path, version_id);
        // Also the answer when a download was already running and this request was dropped.
        return slot_reply(1);
    };
    actions["download_asset_progress"] = [controller](const Json&) {
        return controller->get_result();
    };
    actions["cancel_download_asset"] = [controller](const Json&) {
        controller->cancel_download();
        return slot_reply(4);
    };
}

}  // namespace velmora::agent
