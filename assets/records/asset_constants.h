#pragma once

#include "common/logger_names.h"

#include <filesystem>
#include <string_view>

namespace velmora::assets {

// The files the library keeps beside an asset: the bookkeeping folder and what it holds, the
// ignore-rule file, and a suite's description file.
inline constexpr const char* VAM_DIR_NAME = ".vam";
inline constexpr const char* INDEX_FILE_NAME = "index.json";
inline constexpr const char* CHANGES_FILE_NAME = "changes.json";
inline constexpr const char* IGNORE_RULES_FILE_NAME = ".vamignore";
inline constexpr const char* SUITE_INFO_FILE_NAME = "SuiteInfo";

// Name of the asset library's logger.
inline constexpr std::string_view SERVICE_NAME = log::VAM_LOGGER;

// The folder of a suites root that holds run copies, never a suite of its own.
inline constexpr std::string_view VAM_RUN_FOLDER = ".run";

// Whether the path names the run folder itself ("/x/.run", "/x/.run/", "/x/y/../.run").
inline bool is_run_folder(const std::filesystem::path& folder) {
    std::filesystem::path normal = folder.lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();
    return normal.filename() == VAM_RUN_FOLDER;
}

// The version that holds saved changes not yet published.
inline constexpr std::string_view UNPUBLISHED_VERSION_NAME = "__UNPUBLISHED__";
inline constexpr std::string_view DEFAULT_FIRST_VERSION_NAME = "version-1";

// Error types that the service puts in the "type" of its error body.
inline constexpr std::string_view ERROR_VERSION_NOT_LATEST = "error/version/not_latest";
inline constexpr std::string_view ERROR_VERSION_NOT_FOUND = "error/version/not_found";
inline constexpr std::string_view ERROR_LOCK_NOT_FOUND = "error/lock/not_found";
inline constexpr std::string_view ERROR_ASSET_NOT_FOUND = "error/asset/not_found";
inline constexpr std::string_view ERROR_ASSET_DEPENDENCY_NOT_FOUND =
    "error/asset_dependency/not_found";
inline constexpr std::string_view ERROR_VERSION_DEPENDENCY_NOT_FOUND =
    "error/version_dependency/not_found";
inline constexpr std::string_view ERROR_ASSET_ALREADY_EXISTS = "error/asset/already_exists";
inline constexpr std::string_view ERROR_VERSION_ALREADY_EXISTS = "error/version/already_exists";
inline constexpr std::string_view ERROR_ASSET_LOCK_REQUIRED = "error/asset/lock_required";
inline constexpr std::string_view ERROR_ASSET_LOCKED = "error/asset/locked";
inline constexpr std::string_view ERROR_ILLEGAL_TAR = "error/illegal_tar";
inline constexpr std::string_view ERROR_ILLEGAL_DEPENDENCY = "error/illegal_dependency";
inline constexpr std::string_view ERROR_ADMIN_REQUIRED = "error/admin_required";
inline constexpr std::string_view ERROR_ASSET_ARCHIVED = "error/asset/archived";
inline constexpr std::string_view ERROR_ASSET_TYPE_NOT_FOUND = "error/asset_type/not_found";
inline constexpr std::string_view ERROR_INVALID_UUID = "error/invalid_uuid";
inline constexpr std::string_view ERROR_ASSET_HAS_DEPENDANTS = "error/asset/has_dependants";

}  // namespace velmora::assets
