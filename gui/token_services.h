#pragma once

#include <functional>
#include <string>

namespace velmora::gui {

// What the screens need of the access-token checks. The program plugs in the suite services'
// implementations; tests plug in their own servers' checks.
struct TokenServices {
    // Asks the server at "host:port" whether the token is valid; throws with a message for the
    // user when it is not or when the server cannot be asked.
    std::function<void(const std::string& server, bool ssl, const std::string& token)> verify_token;
    // Whether the token's user is an administrator; throws for a token that cannot be decoded.
    std::function<bool(const std::string& token)> is_user_an_admin;
};

}  // namespace velmora::gui
