#pragma once

// The suite catalogue: compares the suites under the suite root folder with the suites of the
// asset service, scans one suite for changes, uploads and downloads suites, and proposes version
// names. Slow work runs as jobs of the dialog; outcomes reach the dialog on its own thread.

#include "assets/client/asset_manager.h"
#include "common/failure_text.h"
#include "suites/download_progress.h"
#include "suites/suite.h"
#include "suites/suite_dialog.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace velmora::suites {

using assets::AssetManager;

inline constexpr const char* XQT_SUITE_TYPE_NAME = "XQT Suite";
// How many version listings a load runs at once.
inline constexpr std::size_t LISTING_THREADS = 8;

// The versions of one suite in the order the server listed them, found by URL.
class SuiteVersions {
public:
    // A URL listed twice keeps its first place and takes the later record.
    void add(const Version& version);
    const Version* find(const std::string& url) const;
    const std::vector<Version>& in_listed_order() const { return versions_; }
    // The latest creation time; of equal times, the one listed last. Null when empty.
    const Version* latest() const;

private:
    std::vector<Version> versions_;
    std::map<std::string, std::size_t> by_url_;
};

// The refusals of a proposed version name: "Please enter a version name" for an empty name,
// "Version {} already exists" for one of `existing` (exact comparison). Nothing when accepted.
std::optional<std::string> version_name_problem(const std::string& name,
                                                const std::vector<std::string>& existing);

using velmora::failure_text;

class SuiteManager {
public:
    // `asset_manager` is shared so that a job still running after the dialog has gone keeps it.
    SuiteManager(std::shared_ptr<AssetManager> asset_manager, std::filesystem::path root_folder,
                 SuiteDialog& dialog);
    SuiteManager(const SuiteManager&) = delete;
    SuiteManager& operator=(const SuiteManager&) = delete;

    // Jobs: each returns at once.
    void load_suites();
    void scan_suite(const std::string& suite_name);
    void upload_suite(const std::string& suite_name, const std::string& version_name);
    // `progress`, when given, counts the download's files and bytes.
    void download_suite(const std::string& suite_name, bool overwrite,
                        std::shared_ptr<DownloadProgressCounter> progress = nullptr);

    // Queries on the last finished load.
    std::vector<std::string> get_existing_version_names(const std::string& suite_name) const;
    std::optional<Version> get_latest_version(const std::string& suite_name) const;
    std::string suggest_version_name(const std::string& suite_name) const;
    std::vector<std::string> get_local_suite_names() const;
    // Whether the last load saw the suite under the root folder or on the server.
    bool has_suite(const std::string& suite_name) const;

    // Whether a successful upload or download is followed by a new load (on by default; a
    // one-shot command line has no table to refresh).
    void set_reload_after_change(bool reload) { reload_after_change_ = reload; }

    const std::filesystem::path& root_folder() const { return shared_->root_folder; }

    using RemoteSuites = std::map<std::string, SuiteVersions>;
    using LocalSuites = std::map<std::string, std::string>;
    using ScanOutcome = std::tuple<std::string, SuiteState, Folder>;

private:
    // What the jobs' work uses; shared with the work so that it may outlive the manager.
    struct Shared {
        std::shared_ptr<AssetManager> asset_manager;
        std::filesystem::path root_folder;
        mutable std::mutex map_mutex;  // the two maps
        std::mutex operation_mutex;    // scans, uploads and downloads, one at a time
        RemoteSuites remote_suites;
        LocalSuites local_suites;

        std::vector<Suite> do_load_suites();
        ScanOutcome do_scan(const std::string& suite_name);
        void do_upload_suite(const std::string& suite_name, const std::string& version_name);
        std::pair<std::string, std::string> do_download_suite(
            const std::string& suite_name, bool overwrite,
            std::shared_ptr<DownloadProgressCounter> progress);
    };

    template <typename T>
    void start_background_job(std::function<T()> work,
                              std::function<void(std::optional<T>, std::exception_ptr)> done,
                              bool keep_information = false);

    // Loads the suites; `keep_information` leaves the dialog's message shown meanwhile.
    void start_load(bool keep_information);
    void after_change(const std::string& message);

    std::shared_ptr<Shared> shared_;
    SuiteDialog& dialog_;
    bool reload_after_change_ = true;
};

}  // namespace velmora::suites
