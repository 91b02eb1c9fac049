#pragma once

// The gzip-compressed tar archives that carry an asset's files to the service.

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::assets {

// Writes `archive_path` (replacing any file there) as a GNU tar archive, gzip level 9, holding
// one regular-file member per local path of `members` (relative to `asset_dir`, "/" between
// folders), named by that path in UTF-8 and carrying the file's size, mode and modification
// time. A link to a file is stored as the file it points at. Contents are streamed; the gzip
// stream is one standard stream, compressed on every core (ParallelGzipWriter). Failures
// throw std::filesystem::filesystem_error (files) or std::runtime_error (the archive writer).
void write_upload_archive(const std::filesystem::path& archive_path,
                          const std::filesystem::path& asset_dir,
                          const std::vector<std::string>& members);

}  // namespace velmora::assets
