#pragma once

#include "gui/token_services.h"

namespace velmora::app {

// The access-token checks the desktop program logs in with: a GET of "/ai/auth" with the token
// as bearer credential, and the administrator role read from the token's claims. The suite
// services' own checks take their place once they exist.
gui::TokenServices make_token_services();

}  // namespace velmora::app
