#pragma once

// Helpers shared by the files that implement AssetManager.

#include "assets/client/asset_manager_client.h"
#include "assets/client/error_translation.h"
#include "assets/client/file_downloader.h"
#include "assets/records/record.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::assets::detail {

// The asset library's logger.
std::shared_ptr<spdlog::logger> vam_log();

// The text after the last path separator ("/"; on Windows "\\" too).
std::string last_path_component(std::string_view path);

// The last component of an asset folder's path (a trailing separator is not a component).
std::string asset_name_of_folder(const std::filesystem::path& asset_dir);

// Writes one of the files the library keeps beside an asset (".vamignore", the record files in
// ".vam") through replace_file_contents; a link standing at its name is replaced, never
// written through.
void write_bookkeeping_file(const std::filesystem::path& path, std::string_view bytes);

// Writes a record file (".vam/index.json", ".vam/changes.json"), replacing its content.
void write_record_file(const std::filesystem::path& path, const SerializableObject& record);

// Runs `operation` with the service's failures translated into the asset exception family.
template <typename F>
decltype(auto) translated(F&& operation) {
    return translate_exceptions(std::forward<F>(operation));
}

}  // namespace velmora::assets::detail
