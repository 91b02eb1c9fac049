#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace velmora::assets {

// Characters that no file or folder name may hold on every supported system.
inline constexpr std::string_view ILLEGAL_FILENAME_CHARACTERS = "<>:\"/\\|?*";

// Device names that Windows reserves, whatever the case of the folder name on other systems.
inline constexpr std::array<std::string_view, 22> RESERVED_FILENAMES{
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

#ifndef _WIN32
// The Windows header defines these two as macros with the same values.
inline constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 2;
inline constexpr std::uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
#endif

// Gives the file or folder the hidden attribute on Windows (std::system_error with the Windows
// error code when that fails). Elsewhere the leading dot of ".vam" and ".vamignore" hides them
// already and this does nothing.
void hide_file_or_dir(const std::filesystem::path& path);

// Opens the file for writing at its start, emptied. An existing file is emptied in place, not
// re-created, so it keeps its identity and attributes (a hidden file stays hidden); a missing
// one is created. Parent folders are not created. Text mode writes line breaks in the
// platform's convention. Throws std::filesystem::filesystem_error when it cannot be opened.
std::ofstream open_file_for_writing(const std::filesystem::path& path, bool is_binary = false);

// False for a name holding a character of ILLEGAL_FILENAME_CHARACTERS or a control character
// (code below 32), equal to one of RESERVED_FILENAMES (case counts), or ending with a space or
// a full stop. The empty name is legal.
bool is_legal_directory_name(std::string_view name);

}  // namespace velmora::assets
