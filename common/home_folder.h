#pragma once

#include <filesystem>

namespace velmora {

// The user's home folder: $HOME when it is set and not empty, else the password database's
// entry for the current user; empty when neither gives one.
std::filesystem::path home_folder();

}  // namespace velmora
