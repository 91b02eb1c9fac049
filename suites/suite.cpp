/*
 * Turns the data of the suite catalogue into what a view shows: texts for severities and states, a
 * row's standing against the server, the tree of changed files, and names sorted without regard to
 * case. A path enters a tree through add_file_to_folder, which splits it and walks or creates one
 * Folder per element; list_tree_files flattens the tree back into paths. Each Folder owns its
 * sub-folders through unique pointers, and every walk over a whole tree keeps its own list of
 * pending folders, so depth costs heap memory and not call stack.
 */
#include "suites/suite.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>

namespace velmora::suites {

namespace fs = std::filesystem;

std::string_view severity_text(Severity severity) {
    switch (severity) {
        case Severity::ERROR:
            return "error";
        case Severity::WARN:
            return "warning";
        case Severity::INFO:
            return "informational";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "";
}

std::string_view suite_state_name(SuiteState state) {
    switch (state) {
        case SuiteState::LOCAL_ONLY:
            return "LOCAL_ONLY";
        case SuiteState::REMOTE_ONLY:
            return "REMOTE_ONLY";
        case SuiteState::LOCAL_OUT_OF_DATE:
            return "LOCAL_OUT_OF_DATE";
        case SuiteState::REMOTE_OUT_OF_DATE:
            return "REMOTE_OUT_OF_DATE";
        case SuiteState::UP_TO_DATE:
            return "UP_TO_DATE";
    }
    return "";
}

// ------------------------------------------------------------------ Suite

std::string format_local_created_at(assets::DateTime created) {
    // floor, unlike a cast, also rounds times before 1970 down to the whole second they lie in.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(created);
    const std::time_t moment = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(seconds));
    std::tm local{};
    // localtime_r fills the caller's buffer, so threads don't overwrite each other's result; a
    // time it can't convert gives an empty text.
    if (localtime_r(&moment, &local) == nullptr) return {};
    char text[256];
    const std::size_t length = std::strftime(text, sizeof text, "%x at %I:%M %p", &local);
    // strftime returns 0 when the text doesn't fit, and the result is then empty, because the
    // buffer's content is unspecified in that case.
    return std::string(text, length);
}

std::string Suite::remote_version_name() const {
    return remote_version ? remote_version->name : std::string();
}

std::string Suite::remote_version_created_at() const {
    return remote_version ? format_local_created_at(remote_version->created) : std::string();
}

std::string Suite::remote_version_author() const {
    return remote_version ? remote_version->user : std::string();
}

Suite::State Suite::state() const {
    // The order decides: a row absent on both sides counts as missing from the server. Past these
    // two checks both versions exist and only their names are compared, so a local UNKNOWN_VERSION
    // shows as out of date against a latest "version-3".
    if (!remote_version) return State::MISSING_FROM_REMOTE;
    if (!local_version) return State::MISSING_FROM_LOCAL;
    if (remote_version->name != *local_version) return State::OUT_OF_DATE;
    return State::UP_TO_DATE;
}

std::string_view Suite::state_text() const {
    switch (state()) {
        case State::MISSING_FROM_REMOTE:
            return "No remote version";
        case State::MISSING_FROM_LOCAL:
            return "No local version";
        case State::OUT_OF_DATE:
            return "Out of date";
        case State::UP_TO_DATE:
            return "Up to date";
    }
    return "";
}

// ------------------------------------------------------------------ Folder

Folder::~Folder() {
    // Descendants are moved into one flat list and destroyed from there, each with its own map
    // already emptied. Left to the map's destructor, every level would nest another destructor
    // call.
    std::vector<std::unique_ptr<Folder>> pending;
    for (auto& [name, folder] : folders_) pending.push_back(std::move(folder));
    folders_.clear();
    while (!pending.empty()) {
        std::unique_ptr<Folder> folder = std::move(pending.back());
        pending.pop_back();
        for (auto& [name, sub] : folder->folders_) pending.push_back(std::move(sub));
        // The map still holds the moved-out null pointers. Without this clear, the destructor of
        // `folder` would collect them and dereference null.
        folder->folders_.clear();
    }
}

Folder::Folder(const Folder& other) : name_(other.name_), files_(other.files_) {
    // Each pair is a source folder and its copy, whose name and files are already set; only the
    // sub-folders are still to be copied.
    std::vector<std::pair<const Folder*, Folder*>> pending{{&other, this}};
    while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        for (const auto& [name, sub] : from->folders_) {
            auto copy = std::make_unique<Folder>(sub->name_);
            copy->files_ = sub->files_;
            // The raw pointer is taken before `copy` is moved into the map. It stays valid, as the
            // move passes on ownership and leaves the Folder where it is.
            pending.emplace_back(sub.get(), copy.get());
            to->folders_.emplace(name, std::move(copy));
        }
    }
}

Folder& Folder::operator=(const Folder& other) {
    // The full copy exists before anything of this folder is replaced, so a copy that throws
    // leaves it unchanged, and `other` may even be one of its own sub-folders.
    if (this != &other) *this = Folder(other);
    return *this;
}

Folder& Folder::add_folder(const std::string& name) {
    auto& folder = folders_[name];
    if (!folder) folder = std::make_unique<Folder>(name);
    return *folder;
}

void Folder::add_file(std::string name, std::string kind) {
    files_.emplace_back(std::move(name), std::move(kind));
}

std::vector<const Folder*> Folder::get_folders() const {
    // The map iterates in key order, so no sort is needed.
    std::vector<const Folder*> sorted;
    sorted.reserve(folders_.size());
    for (const auto& [name, folder] : folders_) sorted.push_back(folder.get());
    return sorted;
}

std::vector<Folder::File> Folder::get_files() const {
    std::vector<File> sorted = files_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const File& a, const File& b) { return a.first < b.first; });
    return sorted;
}

bool Folder::is_empty() const {
    // Folders that hold no files don't count: a tree of nested but fileless folders is empty.
    std::vector<const Folder*> pending{this};
    while (!pending.empty()) {
        const Folder* folder = pending.back();
        pending.pop_back();
        if (!folder->files_.empty()) return false;
        for (const auto& [name, sub] : folder->folders_) pending.push_back(sub.get());
    }
    return true;
}

void add_file_to_folder(Folder& top, const std::string& relative_path, const std::string& kind) {
    // The path is resolved by its text alone, without asking the disk: "a/./b/../c.py" becomes
    // "a/c.py".
    const fs::path normal = fs::path(relative_path).make_preferred().lexically_normal();
    std::vector<std::string> elements;
    for (const fs::path& element : normal) {
        // A trailing separator yields an empty last element; dropping it makes "a/b/" add a file
        // "b" in folder "a".
        if (!element.empty()) elements.push_back(element.string());
    }
    if (elements.empty()) return;
    Folder* folder = &top;
    // For {"a", "b", "c.py"} this walks to "a", then "b", and leaves "c.py" for add_file. Writing
    // i + 1 avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < elements.size(); ++i) folder = &folder->add_folder(elements[i]);
    folder->add_file(elements.back(), kind);
}

std::vector<Folder::File> list_tree_files(const Folder& top) {
    std::vector<Folder::File> files;
    // Depth first with a stack of its own: a folder's files, then its sub-folders in order.
    std::vector<std::pair<const Folder*, std::string>> pending{{&top, ""}};
    while (!pending.empty()) {
        // Moved out before the pop, because the pushes below may reallocate `pending`.
        auto [folder, prefix] = std::move(pending.back());
        pending.pop_back();
        for (const auto& [name, kind] : folder->get_files())
            files.emplace_back(prefix + name, kind);
        const auto subs = folder->get_folders();
        // Pushed in reverse so that the first sub-folder is on top: with "a" and "b", all of "a"
        // is listed before "b".
        for (auto it = subs.rbegin(); it != subs.rend(); ++it)
            pending.emplace_back(*it, prefix + (*it)->name() + "/");
    }
    return files;
}

// ------------------------------------------------------------------ names

std::string case_fold(std::string_view text) {
    // ICU replaces ill-formed UTF-8 with U+FFFD, so the key serves for ordering and not as a name
    // to show. Full folding can change the length: "Straße" becomes "strasse".
    icu::UnicodeString folded = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    folded.foldCase();
    std::string out;
    folded.toUTF8String(out);
    return out;
}

void sort_names_ignoring_case(std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names.size());
    // std::move only casts here; the name is moved when the pair is built, after case_fold has
    // read it.
    for (std::string& name : names) keyed.emplace_back(case_fold(name), std::move(name));
    // Pairs compare by key, then by name: "b", "a", "A" come out as "A", "a", "b".
    std::sort(keyed.begin(), keyed.end());
    names.clear();
    for (auto& [key, name] : keyed) names.push_back(std::move(name));
}

}  // namespace velmora::suites
