/*
 * Runs the catalogue's load, scan, upload and download as background jobs and reports their
 * results to the dialog. Each public starter hands start_background_job a piece of work, which
 * calls a do_ method of Shared on a worker thread, and a callback that the dialog runs on its own
 * thread. A load replaces the remote and local maps together under map_mutex; scans, uploads and
 * the query methods read what the last successful load left there. Scans and transfers also hold
 * operation_mutex for their whole run, so one waits for another. Where both mutexes are needed,
 * operation_mutex is taken first.
 */
#include "suites/suite_manager.h"

#include "assets/records/asset_constants.h"
#include "assets/records/exceptions.h"
#include "assets/records/ignore_rules.h"
#include "common/paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace velmora::suites {

namespace fs = std::filesystem;

// ------------------------------------------------------------------ SuiteVersions

void SuiteVersions::add(const Version& version) {
    // The URL identifies a version. Adding a known URL again replaces the entry in its old place,
    // so the listed order and the count stay as they were.
    const auto found = by_url_.find(version.url);
    if (found != by_url_.end()) {
        versions_[found->second] = version;
        return;
    }
    // The size before the push is the index the new version gets. Indexes, unlike pointers, stay
    // right when the vector grows.
    by_url_.emplace(version.url, versions_.size());
    versions_.push_back(version);
}

const Version* SuiteVersions::find(const std::string& url) const {
    // The returned pointer leads into versions_, so a later add may invalidate it.
    const auto found = by_url_.find(url);
    return found == by_url_.end() ? nullptr : &versions_[found->second];
}

const Version* SuiteVersions::latest() const {
    const Version* latest = nullptr;
    for (const Version& version : versions_) {
        // Among equal creation times the one listed last wins: for times 5, 7, 7 the third version
        // is returned. With no versions the result is null.
        if (latest == nullptr || !(version.created < latest->created)) latest = &version;
    }
    return latest;
}

// ------------------------------------------------------------------ helpers

std::optional<std::string> version_name_problem(const std::string& name,
                                                const std::vector<std::string>& existing) {
    // No value means the name can be used. The comparison is exact, so "V1" is accepted beside
    // "v1".
    if (name.empty()) return std::string("Please enter a version name");
    if (std::find(existing.begin(), existing.end(), name) != existing.end()) {
        return fmt::format("Version {} already exists", name);
    }
    return std::nullopt;
}

namespace {

// The remote map's suite names: every suite's versions, listed LISTING_THREADS at a time. After
// the first failure no further listing starts; the load fails with it once the listings under
// way have ended.
SuiteManager::RemoteSuites list_all_versions(AssetManager& asset_manager,
                                             const std::vector<std::string>& names) {
    // One slot per name, sized up front: each worker writes only the slot it claimed, without the
    // lock, and the results keep the order of `names` whichever listing ends first.
    std::vector<std::vector<Version>> listings(names.size());
    std::mutex mutex;
    std::size_t next = 0;
    std::exception_ptr failure;

    auto worker = [&] {
        for (;;) {
            std::size_t mine;
            {
                std::lock_guard lock(mutex);
                // The failure check and the claim of the next index share one lock, so no index is
                // handed out twice and no claim follows a recorded failure.
                if (failure || next == names.size()) return;
                mine = next++;
            }
            try {
                listings[mine] = asset_manager.list_asset_versions(names[mine]);
            } catch (...) {
                std::lock_guard lock(mutex);
                // Only the first failure is kept. It has to be caught here, since an exception
                // that leaves a thread's function ends the program.
                if (!failure) failure = std::current_exception();
                return;
            }
        }
    };
    std::vector<std::thread> pool;
    // No more threads than names; with no names none starts and the result is an empty map.
    const std::size_t threads = std::min(LISTING_THREADS, names.size());
    for (std::size_t i = 0; i < threads; ++i) pool.emplace_back(worker);
    // All workers are joined before the rethrow, because they use this function's locals by
    // reference. After the joins `failure` can be read without the lock.
    for (std::thread& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);

    SuiteManager::RemoteSuites remote;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The entry is created even when the listing is empty, so a suite without versions still
        // counts as being on the server.
        SuiteVersions& versions = remote[names[i]];
        for (const Version& version : listings[i]) versions.add(version);
    }
    return remote;
}

std::optional<Version> latest_of(const SuiteManager::RemoteSuites& remote,
                                 const std::string& name) {
    // Returns a copy, so the result stays usable after the caller releases map_mutex. No value
    // stands for both an unknown suite and one without versions.
    const auto found = remote.find(name);
    if (found == remote.end()) return std::nullopt;
    const Version* latest = found->second.latest();
    return latest ? std::optional<Version>(*latest) : std::nullopt;
}

}  // namespace

// ------------------------------------------------------------------ work

std::vector<Suite> SuiteManager::Shared::do_load_suites() {
    // Everything is gathered in locals and stored at the end, so a load that throws leaves the
    // maps of the previous load in place.
    std::vector<std::string> remote_names;
    for (const assets::Asset& asset :
         asset_manager->list_assets(false, std::nullopt, std::string(XQT_SUITE_TYPE_NAME))) {
        // Each name is kept once, so that no suite is listed twice.
        if (std::find(remote_names.begin(), remote_names.end(), asset.name) == remote_names.end())
            remote_names.push_back(asset.name);
    }
    RemoteSuites remote = list_all_versions(*asset_manager, remote_names);

    LocalSuites local;
    // A root folder that can't be opened throws here and fails the whole load.
    for (const fs::directory_entry& entry : fs::directory_iterator(root_folder)) {
        std::error_code ec;
        // With an error code, an entry that can't be examined is skipped as not being a directory,
        // where the throwing form would fail the load.
        if (!entry.is_directory(ec)) continue;
        const std::string name = path_text(entry.path().filename());
        if (name == assets::VAM_RUN_FOLDER) continue;
        const auto suite = remote.find(name);
        if (suite == remote.end()) {
            // Empty text means a local folder of a suite the server doesn't have. It differs from
            // having no entry, which do_scan takes as no local copy.
            local[name] = "";
            continue;
        }
        const std::optional<std::string> url =
            asset_manager->get_current_version(name, root_folder);
        // Without a recorded URL, or with one the server doesn't list, the copy is marked
        // UNKNOWN_VERSION.
        const Version* version = url ? suite->second.find(*url) : nullptr;
        local[name] = version ? version->name : std::string(UNKNOWN_VERSION);
    }

    std::vector<std::string> names;
    for (const auto& [name, versions] : remote) names.push_back(name);
    for (const auto& [name, version] : local) {
        // Names on both sides were already added by the loop above, so each suite gets one row.
        if (remote.find(name) == remote.end()) names.push_back(name);
    }
    sort_names_ignoring_case(names);

    std::vector<Suite> rows;
    rows.reserve(names.size());
    for (const std::string& name : names) {
        const auto found = local.find(name);
        // Stays without a value for a suite found only on the server, which Suite::state reports
        // as MISSING_FROM_LOCAL.
        std::optional<std::string> local_version;
        if (found != local.end()) local_version = found->second;
        rows.emplace_back(name, std::move(local_version), latest_of(remote, name));
    }

    // The lock is taken only now, so the slow server calls above don't hold up the queries. Both
    // maps change under one lock, and the rows had to be built before because the maps are moved
    // from here.
    std::lock_guard lock(map_mutex);
    remote_suites = std::move(remote);
    local_suites = std::move(local);
    return rows;
}

SuiteManager::ScanOutcome SuiteManager::Shared::do_scan(const std::string& suite_name) {
    // Held to the end, so no upload or download of this manager changes the files while they are
    // compared.
    std::lock_guard operation(operation_mutex);
    Folder tree;
    // Both versions from the same load: a reload in between could pair a new local version
    // with an old latest one.
    std::optional<std::string> local_version;
    std::optional<Version> latest;
    {
        std::lock_guard lock(map_mutex);
        const auto found = local_suites.find(suite_name);
        if (found != local_suites.end()) local_version = found->second;
        latest = latest_of(remote_suites, suite_name);
    }
    // The last load found no local folder of this name, so there is nothing to compare and the
    // tree stays empty.
    if (!local_version) return {suite_name, SuiteState::REMOTE_ONLY, std::move(tree)};

    assets::NamedLists changes;
    try {
        changes = asset_manager->report_changes(suite_name, root_folder);
    } catch (const assets::AssetDoesNotExistException&) {
        // The server doesn't know the suite, so every file the ignore rules let through is shown
        // as added.
        const fs::path suite_dir = root_folder / path_from_text(suite_name);
        std::vector<std::string> files;
        for (const auto& file : assets::xqt_suite_ignore_rules.get_noticed_files(suite_dir)) {
            files.push_back(relative_path_text(fs::path(file), suite_dir));
        }
        std::sort(files.begin(), files.end());
        for (const std::string& file : files) add_file_to_folder(tree, file, std::string(ADDED));
        return {suite_name, SuiteState::LOCAL_ONLY, std::move(tree)};
    }
    // Only these three kinds enter the tree; lists under other keys are passed over. A kind
    // missing from the report simply has no files.
    for (const std::string_view kind : {ADDED, DELETED, MODIFIED}) {
        const auto found = changes.find(std::string(kind));
        if (found == changes.end()) continue;
        for (const std::string& path : found->second) {
            add_file_to_folder(tree, path, std::string(kind));
        }
    }
    // The changes could be reported, yet the last load holds no version of the suite. Without a
    // latest name no state can be chosen, so the scan fails with a message.
    if (!latest) {
        throw std::runtime_error(
            fmt::format("The server lists no version of suite {} to compare with", suite_name));
    }
    SuiteState state = SuiteState::UP_TO_DATE;
    // An older local version takes precedence over local edits. With local "version-2" and latest
    // "version-3" the state is LOCAL_OUT_OF_DATE even if files changed; with "version-3" on both
    // sides a changed file gives REMOTE_OUT_OF_DATE.
    if (latest->name != *local_version) {
        state = SuiteState::LOCAL_OUT_OF_DATE;
    } else if (!tree.is_empty()) {
        state = SuiteState::REMOTE_OUT_OF_DATE;
    }
    return {suite_name, state, std::move(tree)};
}

void SuiteManager::Shared::do_upload_suite(const std::string& suite_name,
                                           const std::string& version_name) {
    std::lock_guard operation(operation_mutex);
    // Decided from the last load and not by asking the server. The map lock is released before the
    // transfer, so queries from the dialog's thread don't wait for it.
    bool on_server;
    {
        std::lock_guard lock(map_mutex);
        on_server = remote_suites.count(suite_name) != 0;
    }
    if (on_server) {
        // A suite the server has gets a further version; otherwise it is created from its local
        // folder with `version_name` as the first one.
        asset_manager->save_and_publish_new_asset_version(suite_name, root_folder, version_name);
    } else {
        asset_manager->create_asset(root_folder / path_from_text(suite_name),
                                    assets::xqt_suite_ignore_rules, version_name);
    }
}

std::pair<std::string, std::string> SuiteManager::Shared::do_download_suite(
    const std::string& suite_name, bool overwrite,
    std::shared_ptr<DownloadProgressCounter> progress) {
    std::lock_guard operation(operation_mutex);
    // The shared pointer parameter keeps the counter alive during the call; a caller that passed
    // none hands on a null pointer.
    const Version version = asset_manager->download_asset(
        root_folder, suite_name, std::nullopt, std::nullopt, overwrite, true, progress.get());
    return {suite_name, version.name};
}

// ------------------------------------------------------------------ SuiteManager

SuiteManager::SuiteManager(std::shared_ptr<AssetManager> asset_manager, fs::path root_folder,
                           SuiteDialog& dialog)
    : shared_(std::make_shared<Shared>()), dialog_(dialog) {
    // Jobs hold their own reference to Shared, so work still running after the manager is gone
    // keeps valid state. The dialog is held only by reference and must outlive the manager.
    shared_->asset_manager = std::move(asset_manager);
    shared_->root_folder = std::move(root_folder);
}

// `work` runs on the worker thread and `done` on the dialog's thread, with either a value or an
// error. The callback uses `this`, so the manager must exist for as long as the dialog delivers.
template <typename T>
void SuiteManager::start_background_job(
    std::function<T()> work, std::function<void(std::optional<T>, std::exception_ptr)> done,
    bool keep_information) {
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
    };
    // Shared by the two functions below: the work fills it in, and the delivery reads it after the
    // work has ended.
    auto outcome = std::make_shared<Outcome>();
    dialog_.busy(keep_information);
    dialog_.run_job(
        [outcome, work = std::move(work)] {
            try {
                // Catching everything keeps the rule of run_job that `work` never throws; the
                // exception travels to `done` instead.
                outcome->value.emplace(work());
            } catch (...) {
                outcome->error = std::current_exception();
            }
        },
        [this, outcome, done = std::move(done)] {
            // Must come before `done`, which may start the next job through after_change. In the
            // other order this call would end the busy display of the reload just begun.
            dialog_.not_busy();
            done(std::move(outcome->value), outcome->error);
        });
}

void SuiteManager::load_suites() {
    start_load(false);
}

void SuiteManager::start_load(bool keep_information) {
    start_background_job<std::vector<Suite>>(
        [shared = shared_] { return shared->do_load_suites(); },
        [this](std::optional<std::vector<Suite>> rows, std::exception_ptr error) {
            // On an error `rows` has no value, so the return must come before it is dereferenced.
            if (error) {
                dialog_.set_suite_information(
                    fmt::format("Unable to load suites: {}", failure_text(error)), Severity::ERROR);
                return;
            }
            dialog_.populate_suites(*rows);
        },
        keep_information);
}

void SuiteManager::scan_suite(const std::string& suite_name) {
    start_background_job<ScanOutcome>(
        [shared = shared_, suite_name] { return shared->do_scan(suite_name); },
        [this](std::optional<ScanOutcome> outcome, std::exception_ptr error) {
            if (error) {
                dialog_.set_suite_information(
                    fmt::format("Unable to get file changes: {}", failure_text(error)),
                    Severity::ERROR);
                return;
            }
            // These names refer into `outcome`, which ends with this callback, so the dialog must
            // copy whatever it keeps of the tree.
            auto& [name, state, tree] = *outcome;
            dialog_.populate_deltas(name, state, tree);
        });
}

void SuiteManager::upload_suite(const std::string& suite_name, const std::string& version_name) {
    // The job template needs a result type, so a bool that nobody reads stands in for void.
    start_background_job<bool>(
        [shared = shared_, suite_name, version_name] {
            shared->do_upload_suite(suite_name, version_name);
            return true;
        },
        [this](std::optional<bool>, std::exception_ptr error) {
            if (error) {
                dialog_.set_suite_information(
                    fmt::format("Failed to upload suite: {}", failure_text(error)),
                    Severity::ERROR);
                return;
            }
            after_change("Suite successfully uploaded");
        });
}

void SuiteManager::download_suite(const std::string& suite_name, bool overwrite,
                                  std::shared_ptr<DownloadProgressCounter> progress) {
    using Downloaded = std::pair<std::string, std::string>;
    // The captured pointer keeps the counter alive until the job is done, while the caller can
    // take snapshots through its own.
    start_background_job<Downloaded>(
        [shared = shared_, suite_name, overwrite, progress] {
            return shared->do_download_suite(suite_name, overwrite, progress);
        },
        [this](std::optional<Downloaded> downloaded, std::exception_ptr error) {
            if (error) {
                dialog_.set_suite_information(
                    fmt::format("Failed to download suite: {}", failure_text(error)),
                    Severity::ERROR);
                return;
            }
            after_change(fmt::format("Downloaded version {} of suite {}", downloaded->second,
                                     downloaded->first));
        });
}

void SuiteManager::after_change(const std::string& message) {
    dialog_.set_suite_information(message, Severity::INFO);
    // The reload brings the maps up to date with the change. With reload_after_change_ off, the
    // queries below keep answering from the earlier load.
    if (reload_after_change_) start_load(true);  // the message stays shown while it loads
}

std::vector<std::string> SuiteManager::get_existing_version_names(
    const std::string& suite_name) const {
    // The names come in listed order; a suite the server doesn't have gives an empty list.
    std::vector<std::string> names;
    std::lock_guard lock(shared_->map_mutex);
    const auto found = shared_->remote_suites.find(suite_name);
    if (found == shared_->remote_suites.end()) return names;
    for (const Version& version : found->second.in_listed_order()) names.push_back(version.name);
    return names;
}

std::optional<Version> SuiteManager::get_latest_version(const std::string& suite_name) const {
    std::lock_guard lock(shared_->map_mutex);
    return latest_of(shared_->remote_suites, suite_name);
}

std::string SuiteManager::suggest_version_name(const std::string& suite_name) const {
    std::lock_guard lock(shared_->map_mutex);
    const auto found = shared_->remote_suites.find(suite_name);
    if (found == shared_->remote_suites.end()) return "version-1";
    // The number comes from the count of listed versions and not from their names: versions "a"
    // and "b" give "version-3".
    return fmt::format("version-{}", found->second.in_listed_order().size() + 1);
}

std::vector<std::string> SuiteManager::get_local_suite_names() const {
    std::vector<std::string> names;
    std::lock_guard lock(shared_->map_mutex);
    // Includes folders whose suite isn't on the server, as their entries exist with an empty
    // version text.
    for (const auto& [name, version] : shared_->local_suites) names.push_back(name);
    return names;
}

bool SuiteManager::has_suite(const std::string& suite_name) const {
    // Both maps are checked under one lock, so the answer belongs to a single load.
    std::lock_guard lock(shared_->map_mutex);
    return shared_->remote_suites.count(suite_name) != 0 ||
           shared_->local_suites.count(suite_name) != 0;
}

}  // namespace velmora::suites
