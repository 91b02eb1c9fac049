// Construction, the local bookkeeping beside each asset folder, and downloads.

#include "assets/client/asset_manager.h"

#include "assets/client/asset_manager_detail.h"
#include "assets/client/client_file_helpers.h"
#include "assets/records/exceptions.h"
#include "assets/records/suite_info.h"
#include "common/file_io.h"
#include "common/log.h"
#include "http/errors.h"
#include "http/token_text.h"

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sstream>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace velmora::assets {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace detail {

// Builds the manager, keeps the bookkeeping beside each asset folder and downloads versions. A
// download resolves one version, adds its dependencies when asked, and starts a coroutine per
// version on the caller's executor. Each of these fetches the index and ignore rules, compares
// them with the folder, removes or fetches files, and stores the index last, so that an index on
// disk names a version whose files were handled. The tasks share a DownloadJoin, through which the
// waiting coroutine learns of their end and stops the rest after a failure. The blocking
// download_asset runs the same coroutine on its own loop.
std::shared_ptr<spdlog::logger> vam_log() {
    static const auto logger = log::named(log::VAM_LOGGER);
    return logger;
}

// Takes what follows the last separator: suites/help gives help, and a bare help is returned
// whole. A path that ends in a separator gives an empty string. On Windows a backslash counts as a
// separator too.
std::string last_path_component(std::string_view path) {
#ifdef _WIN32
    const auto cut = path.find_last_of("/\\");
#else
    const auto cut = path.find_last_of('/');
#endif
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string asset_name_of_folder(const fs::path& asset_dir) {
    fs::path folder = asset_dir;
    // A path such as assets/foo/ has an empty filename, so its parent assets/foo is used and the
    // result is foo, the same as without the trailing separator.
    if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
    return folder.filename().string();
}

void write_bookkeeping_file(const fs::path& path, std::string_view bytes) {
    // A link standing at the name is replaced by the file, never written through.
    std::error_code ec;
    // symlink_status looks at the link itself, where status would follow it. A missing file is
    // simply not a link, so the error code needs no check; a link that cannot be removed throws
    // and nothing is written.
    if (fs::is_symlink(fs::symlink_status(path, ec))) fs::remove(path);
    replace_file_contents(path, bytes);
}

void write_record_file(const fs::path& path, const SerializableObject& record) {
    write_bookkeeping_file(path, record.dumps());
}

}  // namespace detail

using detail::vam_log;

// config is passed on as a copy, not moved: the session options are read from it in the same
// argument list, and the order in which arguments are evaluated is not fixed.
AssetManager::AssetManager(AssetManagerConfig config)
    : AssetManager(config, std::make_shared<http::Session>(session_options(config))) {}

// The client and the downloader are built from the members, since both parameters have been moved
// from by then. Members are initialised in declaration order, so config_ and transport_ must stay
// declared before these two. Both use the one transport, which must not be null as it is
// dereferenced here.
AssetManager::AssetManager(AssetManagerConfig config, std::shared_ptr<http::Transport> transport)
    : config_(std::move(config)),
      transport_(std::move(transport)),
      client_(std::make_unique<AssetManagerClient>(config_, *transport_)),
      file_downloader_(std::make_unique<FileDownloader>(config_, *transport_)) {}

AssetManager::~AssetManager() = default;

namespace {

AssetManagerConfig login_config(const std::string& server, bool ssl, const std::string& token) {
    // The token is checked before any configuration is built, so an unusable one is reported at
    // creation instead of at the first request.
    if (auto problem = http::token_text_problem(token)) throw AssetManagerException(*problem);
    AssetManagerConfig config(server, ssl ? "https" : "http");
    config.auth_token = token;
    return config;
}

}  // namespace

std::shared_ptr<AssetManager> create_asset_manager(const std::string& server, bool ssl,
                                                   const std::string& token) {
    return std::make_shared<AssetManager>(login_config(server, ssl, token));
}

// Uses the given transport in place of a new http::Session; the token check and the choice of
// scheme are the same as above.
std::shared_ptr<AssetManager> create_asset_manager(const std::string& server, bool ssl,
                                                   const std::string& token,
                                                   std::shared_ptr<http::Transport> transport) {
    return std::make_shared<AssetManager>(login_config(server, ssl, token), std::move(transport));
}

// ---------------------------------------------------------------------------------------------
// Bookkeeping

fs::path AssetManager::_ensure_vam_dir(const fs::path& asset_dir) {
    const fs::path vam_dir = asset_dir / VAM_DIR_NAME;
    std::error_code ec;
    // The link test comes before the existence test, because exists follows links and would accept
    // one that points to a directory.
    if (fs::is_symlink(fs::symlink_status(vam_dir, ec))) {
        throw AssetManagerException(fmt::format(
            "{} is a link; the asset's bookkeeping is not written through it", vam_dir.string()));
    }
    if (!fs::exists(vam_dir)) {
        // Also creates the asset folder and its parents when they are missing, which is how a
        // first download gets its folder. Hiding is done only on creation, so a directory that is
        // already there keeps its attributes.
        fs::create_directories(vam_dir);
        hide_file_or_dir(vam_dir);
    }
    return vam_dir;
}

Index AssetManager::fetch_index_(const Version& version) {
    Index index = client_->get_index(version.asset.name, version.name);
    // The index must name the very version it was asked for. The check comes before the index is
    // returned, so a mismatch is never stored and no files are compared against it.
    if (index.version_url != version.url) {
        throw IndexMismatchError(fmt::format("The index of version {} names version URL {}",
                                             version.url, index.version_url));
    }
    return index;
}

void AssetManager::store_index_(const Index& index, const fs::path& asset_dir) {
    const fs::path vam_dir = _ensure_vam_dir(asset_dir);
    vam_log()->debug("Storing index.json for version {} in {}", index.version_url,
                     vam_dir.string());
    detail::write_record_file(vam_dir / INDEX_FILE_NAME, index);
}

Index AssetManager::_get_and_store_index(const Version& version, const fs::path& asset_dir) {
    Index index = fetch_index_(version);
    store_index_(index, asset_dir);
    return index;
}

IgnoreRules AssetManager::_get_and_store_ignore_rules(const Index& index,
                                                      const fs::path& asset_dir) {
    // The bytes are stored exactly as received, and the rules are parsed from those same bytes,
    // not read back from disk, so file and result agree.
    const std::string bytes = file_downloader_->get_ignore_rules(index);
    const fs::path path = asset_dir / IGNORE_RULES_FILE_NAME;
    detail::write_bookkeeping_file(path, bytes);
    hide_file_or_dir(path);
    return IgnoreRules::read_vam_ignore_text(bytes);
}

void AssetManager::_store_ignore_rules(const fs::path& asset_dir, const IgnoreRules& rules) {
    std::ostringstream text;
    rules.write_vam_ignore(text);
    const fs::path path = asset_dir / IGNORE_RULES_FILE_NAME;
    detail::write_bookkeeping_file(path, encode_text(text.str()));
    hide_file_or_dir(path);
}

// Loads the stored index without asking the service. Every failure to load is turned into
// AssetManagerException, the one type get_current_version has to catch to answer that no version
// is known.
Index AssetManager::_get_index(const fs::path& asset_dir) {
    const fs::path vam_dir = asset_dir / VAM_DIR_NAME;
    std::error_code ec;
    if (!fs::exists(vam_dir, ec))
        throw AssetManagerException(fmt::format("Invalid asset path: {}", asset_dir.string()));
    const fs::path index_path = vam_dir / INDEX_FILE_NAME;
    if (!fs::exists(index_path, ec))
        throw AssetManagerException(fmt::format("No index found in path {}", asset_dir.string()));
    vam_log()->debug("Loading index from {}", index_path.string());
    try {
        return Index::load_from_file_path(index_path);
    } catch (const std::exception& e) {
        throw AssetManagerException(e.what());
    }
}

std::string AssetManager::_get_current_client_version(const fs::path& asset_dir) {
    return _get_index(asset_dir).version_url;
}

fs::path AssetManager::_get_asset_dir(const std::string& asset_name, const fs::path& assets_dir) {
    const fs::path asset_dir = assets_dir / asset_name;
    std::error_code ec;
    if (!fs::is_directory(asset_dir, ec))
        throw AssetManagerException(fmt::format("{} is not a directory", asset_dir.string()));
    return asset_dir;
}

// A missing folder, a missing index and an unreadable index all give nullopt. Other exceptions
// still reach the caller.
std::optional<std::string> AssetManager::get_current_version(const std::string& asset_name,
                                                             const fs::path& assets_dir) {
    try {
        return _get_current_client_version(_get_asset_dir(asset_name, assets_dir));
    } catch (const AssetManagerException&) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------------
// Downloads

namespace {

// An asset name from the service becomes a folder beside the others: it must be one plain
// path component, so that no name can place files elsewhere.
void check_asset_folder_name(const std::string& name) {
    // Names such as foo or foo.bar pass, while an empty name, a single or double dot and a/b do
    // not. A NUL is refused because system calls end a path there, so the folder made would differ
    // from the name checked. On Windows a backslash separates components and a colon can mark a
    // drive or a stream.
    const bool plain =
        !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
#ifdef _WIN32
        name.find('\\') == std::string::npos && name.find(':') == std::string::npos &&
#endif
        name.find('\0') == std::string::npos;
    if (!plain) {
        throw IllegalAssetNameException(
            fmt::format("{} is not a legal directory name on all supported systems", name));
    }
}

[[noreturn]] void throw_download_timed_out(const std::string& what) {
    throw TimeoutException(fmt::format("Failed to download asset {}. Timed out", what));
}

// The index the folder holds, or nothing for a new folder or one whose index cannot be read.
std::optional<Index> held_index(const fs::path& asset_dir) {
    const fs::path path = asset_dir / VAM_DIR_NAME / INDEX_FILE_NAME;
    std::error_code ec;
    // Anything but a regular file counts as no index, as does an error while looking. Callers must
    // ask before the new index is stored, or they would get the new version instead of the one
    // held.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    try {
        return Index::load_from_file_path(path);
    } catch (const std::exception& e) {
        vam_log()->info(
            "The index in {} cannot be read ({}); local files are compared with the "
            "new version only",
            asset_dir.string(), e.what());
        return std::nullopt;
    }
}

// Without overwrite, a file is the user's change when it differs from the version the folder
// holds; one that still matches that version is the server's to update (a file the new
// version dropped is deleted). A folder without an index keeps every local difference. A file
// the user touches after this look is never replaced: each is stamped here and put in place
// only while it keeps that stamp.
void plan_keeping_local_changes(const fs::path& asset_dir, const Changes& changes,
                                const std::optional<Index>& held, std::vector<IndexEntry>& to_fetch,
                                std::vector<FileGuard>& guards) {
    // With no index there is no telling the user's edits from old server files, so no differing
    // file is fetched or deleted. Files absent from the folder are still fetched by the caller.
    if (!held) return;
    // The keys are views into the strings of held->entries, so the map is valid only while held is
    // unchanged.
    std::unordered_map<std::string_view, const IndexEntry*> before;
    for (const IndexEntry& entry : held->entries) before[entry.local_path] = &entry;
    const auto untouched = [&](const std::string& local_path) -> std::optional<FileStamp> {
        const auto found = before.find(local_path);
        if (found == before.end()) return std::nullopt;
        const fs::path file = asset_dir / fs::path(local_path);
        // The stamp is taken before the contents are compared. If the file changes in between or
        // later, its stamp no longer matches and the write or removal is refused; stamping
        // afterwards would cover an edit that the comparison never saw.
        const auto stamp = stamp_of(file);
        if (!stamp || found->second->is_modified(file)) return std::nullopt;
        return stamp;
    };
    // Say the held version has contents A and the new one B. A local file with A is untouched and
    // is fetched as B; a local file with C is the user's and stays. Each entry pushed gets its
    // guard at the same position.
    for (const IndexEntry& entry : changes.modified) {
        if (const auto stamp = untouched(entry.local_path)) {
            to_fetch.push_back(entry);
            guards.push_back({ReplaceRule::IfUnchanged, stamp});
        } else {
            vam_log()->debug("Keeping local change {}", entry.local_path);
        }
    }
    std::optional<AssetFolderWriter> folder;
    // Local files the new version does not list. One the held version lists and that is unmodified
    // was dropped by the new version and goes; one the held version does not know is the user's
    // own and stays.
    for (const std::string& local_path : changes.added) {
        const auto stamp = untouched(local_path);
        if (!stamp) continue;
        // The folder writer is opened only once there is something to remove, then reused for the
        // rest.
        if (!folder) folder.emplace(asset_dir);
        vam_log()->debug("Deleting {}", local_path);
        if (!folder->remove_if_unchanged(local_path, *stamp)) {
            vam_log()->info("Kept {}: it changed while the download ran", local_path);
        }
    }
}

}  // namespace

// What the version tasks of one download share with the task that waits for them.
struct detail::DownloadJoin {
    // The timer is set to never expire, so it acts as a plain wake-up: a wait on it ends when
    // somebody cancels it, and the waiter then looks at the counters.
    explicit DownloadJoin(const asio::any_io_executor& executor)
        : wake(executor, asio::steady_timer::time_point::max()) {}

    std::size_t remaining = 0;
    std::exception_ptr failure;
    bool stopping = false;
    asio::steady_timer wake;
    // One per version task; a task that has ended is not signalled any more.
    struct Stop {
        asio::cancellation_signal signal;
        bool ended = false;
    };
    std::vector<std::unique_ptr<Stop>> stops;

    void stop_all() {
        // The flag is set before the signals go out, so a task that resumes because of one, or has
        // yet to start, finds it set in stop_if_asked.
        stopping = true;
        for (auto& stop : stops)
            if (!stop->ended) stop->signal.emit(asio::cancellation_type::terminal);
    }
};

namespace {

// A stop asked before a version task ran, or while another task held the loop, ends the task
// here instead of at its first wait.
asio::awaitable<void> stop_if_asked(const detail::DownloadJoin& join) {
    const auto state = co_await asio::this_coro::cancellation_state;
    // Two sources are checked: the flag covers a stop asked through the join, the state covers a
    // signal already delivered to this coroutine. Ending with operation_aborted makes it look like
    // any other cancelled wait.
    if (join.stopping || state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

asio::awaitable<Version> AssetManager::download_asset_async(
    fs::path assets_dir, std::optional<std::string> asset_name,
    std::optional<std::string> version_name, std::optional<std::string> version_id, bool overwrite,
    bool download_dependencies, DownloadProgressReport* progress_report) {
    // The coroutine starts only when awaited or spawned, so its arguments are held by value. The
    // exception is progress_report, a bare pointer that must stay valid until the last version
    // task has ended. No loop is run and translated is not applied here.
    return download_(std::move(assets_dir), std::move(asset_name), std::move(version_name),
                     std::move(version_id), overwrite, download_dependencies, progress_report);
}

asio::awaitable<Version> AssetManager::download_(fs::path assets_dir,
                                                 std::optional<std::string> asset_name,
                                                 std::optional<std::string> version_name,
                                                 std::optional<std::string> version_id,
                                                 bool overwrite, bool download_dependencies,
                                                 DownloadProgressReport* progress_report) {
    // Our own report lives as long as the last version task that uses it.
    std::shared_ptr<DownloadProgressReport> report;
    if (progress_report)
        report = std::shared_ptr<DownloadProgressReport>(std::shared_ptr<void>(), progress_report);
    else
        report = std::make_shared<DownloadProgressReport>();

    Version version;
    if (!version_id && !asset_name)
        throw std::invalid_argument("asset_name and version_id cannot both be None");
    try {
        // A version id wins over the names. Without one, asset_name alone means the latest
        // version, and with version_name exactly that one. The check above ensures that at least
        // one of asset_name and version_id is set, which the time-out messages below rely on.
        if (version_id)
            version = client_->get_asset_version_by_id(*version_id);
        else if (!version_name)
            version = client_->get_latest_asset_version(*asset_name);
        else
            version = client_->get_asset_version(*asset_name, *version_name);
    } catch (const http::HttpTlsError& e) {
        // A certificate that is not trusted is no time-out: it says why.
        vam_log()->error("TLS failure with {}: {}", e.url(), e.reason());
        throw;
    } catch (const http::HttpConnectionError&) {
        throw_download_timed_out(asset_name ? *asset_name : *version_id);
    } catch (const http::HttpTimeoutError&) {
        throw_download_timed_out(asset_name ? *asset_name : *version_id);
    }

    // The name is checked before dependencies are requested, and theirs are checked before any
    // task starts. One bad name thus fails the whole download with nothing written.
    check_asset_folder_name(version.asset.name);

    auto versions = std::make_shared<std::vector<Version>>();
    versions->push_back(version);
    if (download_dependencies) {
        auto dependencies = list_dependencies(version.asset.name, version.name);
        versions->insert(versions->end(), std::make_move_iterator(dependencies.begin()),
                         std::make_move_iterator(dependencies.end()));
    }
    for (const Version& v : *versions) check_asset_folder_name(v.asset.name);  // dependencies
    report->on_start(*versions);

    const auto executor = co_await asio::this_coro::executor;
    // By default a co_await in a cancelled coroutine throws at once, which would leave this
    // function without stopping the version tasks. With that switched off, the wait loop below
    // sees the cancellation itself and calls stop_all first.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto join = std::make_shared<detail::DownloadJoin>(executor);
    std::shared_ptr<const std::vector<Version>> shared_versions = versions;
    for (const Version& v : *versions) {
        // Each Stop is allocated separately so its address stays the same while the vector grows;
        // the spawned task's slot and handler both point to it.
        join->stops.push_back(std::make_unique<detail::DownloadJoin::Stop>());
        ++join->remaining;
        auto* stop = join->stops.back().get();
        asio::co_spawn(executor,
                       download_version_(assets_dir, v, shared_versions, overwrite, report, join),
                       asio::bind_cancellation_slot(stop->signal.slot(),
                                                    [join, stop](std::exception_ptr failure) {
                                                        stop->ended = true;
                                                        // Only the first failure is kept. Tasks stopped
                                                        // because of it end with operation_aborted, which
                                                        // must not hide the real cause.
                                                        if (failure && !join->failure)
                                                            join->failure = failure;
                                                        --join->remaining;
                                                        join->wake.cancel();
                                                    }));
    }

    // The counters are tested before each wait, so a task that ended earlier is not missed. With
    // three tasks, the first success leaves remaining at 2 and the wait goes on; if the second
    // fails, the loop ends with one task left, which is stopped and awaited below before the
    // failure is rethrown.
    while (join->remaining > 0 && !join->failure) {
        boost::system::error_code ignored;
        co_await join->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            // A cancelled download does not wait for its version tasks: they are signalled, and
            // the join they share keeps what they need until they end by themselves.
            join->stop_all();
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
    if (join->failure) {
        // No task of this download writes any more once its failure is reported.
        join->stop_all();
        while (join->remaining > 0) {
            boost::system::error_code ignored;
            co_await join->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        std::rethrow_exception(join->failure);
    }
    co_return version;
}

asio::awaitable<void> AssetManager::download_version_(
    fs::path assets_dir, Version version, std::shared_ptr<const std::vector<Version>> versions,
    bool overwrite, std::shared_ptr<DownloadProgressReport> report,
    std::shared_ptr<detail::DownloadJoin> join) {
    co_await stop_if_asked(*join);

    vam_log()->info("Downloading asset {} into {}", version.asset.name, assets_dir.string());
    report->on_start_download_version(version);
    const fs::path asset_dir = assets_dir / version.asset.name;

    vam_log()->debug("Version URL is {}", version.url);
    Index index;
    IgnoreRules rules;
    try {
        // The client calls here are plain blocking calls, not awaited, so other tasks on the same
        // thread make no progress meanwhile. A mismatched index throws before the folder is
        // touched.
        index = fetch_index_(version);
        vam_log()->debug("Index version URL is {}", index.version_url);
        // The ignore file lies directly in the asset folder, so the folder must exist first; on a
        // new download this call makes it.
        _ensure_vam_dir(asset_dir);
        // The ignore file comes first, as it governs the comparison; the index comes last.
        rules = _get_and_store_ignore_rules(index, asset_dir);
    } catch (const http::HttpTlsError& e) {
        // A certificate that is not trusted is no time-out: it says why.
        vam_log()->error("TLS failure with {}: {}", e.url(), e.reason());
        throw;
    } catch (const http::HttpConnectionError&) {
        throw_download_timed_out(version.asset.name);
    } catch (const http::HttpTimeoutError&) {
        throw_download_timed_out(version.asset.name);
    }

    // The version the folder holds until this download has put every file in place.
    const std::optional<Index> held = held_index(asset_dir);
    // Names are from the folder's side: added files are on disk but not in the new version,
    // deleted ones are in the new version but not on disk. A download therefore removes the added
    // and fetches the deleted.
    const Changes changes = index.find_changes(asset_dir, rules);
    std::vector<IndexEntry> to_fetch;
    std::vector<FileGuard> guards;
    // Overwriting makes the folder match the new version: unlisted files go and differing ones are
    // fetched, local edits included. Files covered by the ignore rules depend on what find_changes
    // reports.
    if (overwrite) {
        for (const std::string& local_path : changes.added) {
            vam_log()->debug("Deleting {}", local_path);
            fs::remove(asset_dir / fs::path(local_path));
        }
        to_fetch = changes.modified;
        // guards runs parallel to to_fetch, the guard at a position belonging to the entry there,
        // so both must grow together.
        guards.assign(to_fetch.size(), FileGuard{});
    } else {
        plan_keeping_local_changes(asset_dir, changes, held, to_fetch, guards);
    }
    // Missing files are fetched in both modes, including those the user removed. Without
    // overwrite, IfAbsent keeps a file that the user creates at that path while the download runs.
    for (const IndexEntry& entry : changes.deleted) {
        to_fetch.push_back(entry);
        guards.push_back({overwrite ? ReplaceRule::Always : ReplaceRule::IfAbsent, std::nullopt});
    }

    // No wait has happened since the task began, so a stop asked during the blocking work is
    // noticed here, before the transfer starts. Local deletions have already been made by then.
    co_await stop_if_asked(*join);
    co_await file_downloader_->download_files(std::move(to_fetch), asset_dir, *report,
                                              std::move(guards));
    // Every file of the version is in place: only now does the folder name it.
    store_index_(index, asset_dir);
    report->on_end_download_version(version);

    // Comes after the files are in place, because the suite info file to rewrite is one of them.
    if (version.asset.asset_type == AssetType::XQT_SUITE)
        rewrite_helper_suites_(assets_dir, asset_dir, *versions);
}

// Points helper and helped suite paths at the folders beside this one. With assets_dir /work, the
// path old/help becomes /work/help if a version of asset help belongs to this download. Paths
// matching no version stay as they are, so without dependencies only references to the asset
// itself can change.
void AssetManager::rewrite_helper_suites_(const fs::path& assets_dir, const fs::path& asset_dir,
                                          const std::vector<Version>& versions) {
    const fs::path suite_info = asset_dir / SUITE_INFO_FILE_NAME;
    SuiteInfoModifier modifier(ReadWriteSuiteInfo(suite_info).get_suite_info_dict());
    std::vector<std::string> helpers = modifier.get_helper_suites();
    std::vector<std::string> helped = modifier.get_helped_suites();

    const auto point_at_downloaded = [&](std::vector<std::string>& paths) {
        for (std::string& path : paths) {
            const std::string name = detail::last_path_component(path);
            for (const Version& v : versions) {
                if (v.asset.name == name) {
                    path = (assets_dir / name).string();
                    break;
                }
            }
        }
    };
    point_at_downloaded(helpers);
    point_at_downloaded(helped);
    modifier.update_help_suite_paths(suite_info, helpers, helped);
}

Version AssetManager::download_asset(const fs::path& assets_dir,
                                     std::optional<std::string> asset_name,
                                     std::optional<std::string> version_name,
                                     std::optional<std::string> version_id, bool overwrite,
                                     bool download_dependencies,
                                     DownloadProgressReport* progress_report) {
    return detail::translated([&] {
        // The loop belongs to this call and is run by this thread alone, so the version tasks take
        // turns and the join needs no lock.
        asio::io_context loop;
        std::optional<Version> result;
        std::exception_ptr failure;
        asio::co_spawn(
            loop,
            download_(assets_dir, std::move(asset_name), std::move(version_name),
                      std::move(version_id), overwrite, download_dependencies, progress_report),
            [&](std::exception_ptr e, Version v) {
                if (e)
                    failure = e;
                else
                    result = std::move(v);
            });
        // Runs until the download and every version task it stopped have ended.
        loop.run();
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const DownloadTimeoutError&) {
                throw TimeoutException("Failed to download asset. Timed out");
            }
        }
        // Reached only without a failure, in which case the handler has filled result.
        return std::move(*result);
    });
}

// Also called by download_ to find the versions to fetch along with the requested one.
std::vector<Version> AssetManager::list_dependencies(const std::string& asset_name,
                                                     const std::string& version_name) {
    return detail::translated([&] {
        vam_log()->info("Listing dependencies for asset {}, version {}", asset_name, version_name);
        return client_->list_dependencies(asset_name, version_name);
    });
}

}  // namespace velmora::assets
