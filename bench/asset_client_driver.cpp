// Runs one asset client operation for the asset client benchmarks (bench/asset_client_bench.py)
// and prints its figures as "RESULT <key> <value>" lines on stdout:
//
//   asset_client_driver download <address> <token> <assets_dir> <asset_name>
//       download_asset of the asset's latest version into assets_dir/<asset_name>
//   asset_client_driver listings <address> <token> <asset_name> <threads> <calls>
//       `calls` list_asset_versions calls shared by `threads` threads through one manager
//   asset_client_driver archive <asset_dir>
//       the full upload archive of the folder (suite ignore rules), removed afterwards
//
// Every mode also prints the process's peak resident set size (VmHWM, KiB).

#include "assets/client/asset_manager.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using velmora::assets::AssetManager;
using velmora::assets::AssetManagerConfig;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

AssetManagerConfig config_of(const std::string& address, const std::string& token) {
    AssetManagerConfig config(address, "http", token);
    config.download_timeout = velmora::assets::Seconds{3600};
    return config;
}

int download(const std::string& address, const std::string& token,
             const std::filesystem::path& assets_dir, const std::string& asset_name) {
    AssetManager manager(config_of(address, token));
    velmora::assets::DownloadProgressReport report;
    auto start = Clock::now();
    auto version = manager.download_asset(assets_dir, asset_name, std::nullopt, std::nullopt,
                                          true, false, &report);
    double elapsed = seconds_since(start);
    std::cout << "RESULT version " << version.name << "\n"
              << "RESULT files_downloaded " << report.files_downloaded << "\n"
              << "RESULT seconds " << elapsed << "\n";
    return 0;
}

int listings(const std::string& address, const std::string& token, const std::string& asset_name,
             int threads, int calls) {
    AssetManager manager(config_of(address, token));
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::atomic<std::size_t> versions_seen{0};
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            while (next.fetch_add(1) < calls) {
                try {
                    versions_seen += manager.list_asset_versions(asset_name).size();
                } catch (const std::exception& e) {
                    if (failures.fetch_add(1) == 0) {
                        std::cerr << "listing failed: " << e.what() << "\n";
                    }
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    double elapsed = seconds_since(start);
    std::cout << "RESULT calls " << calls << "\n"
              << "RESULT failures " << failures.load() << "\n"
              << "RESULT versions_seen " << versions_seen.load() << "\n"
              << "RESULT seconds " << elapsed << "\n";
    return failures.load() == 0 ? 0 : 1;
}

int archive(const std::filesystem::path& asset_dir) {
    // Nothing is sent: the address is never used.
    AssetManager manager(config_of("127.0.0.1:9", ""));
    auto start = Clock::now();
    manager._ensure_vam_dir(asset_dir);
    auto tar_path = manager._create_tar(asset_dir, velmora::assets::xqt_suite_ignore_rules);
    double elapsed = seconds_since(start);
    auto size = std::filesystem::file_size(tar_path);
    std::filesystem::remove(tar_path);
    std::cout << "RESULT archive_bytes " << size << "\n"
              << "RESULT seconds " << elapsed << "\n";
    return 0;
}

int usage() {
    std::cerr << "usage: asset_client_driver download <address> <token> <assets_dir> <asset>\n"
                 "       asset_client_driver listings <address> <token> <asset> <threads> <calls>\n"
                 "       asset_client_driver archive <asset_dir>\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int rc = 0;
    try {
        if (args.size() == 5 && args[0] == "download") {
            rc = download(args[1], args[2], args[3], args[4]);
        } else if (args.size() == 6 && args[0] == "listings") {
            rc = listings(args[1], args[2], args[3], std::stoi(args[4]), std::stoi(args[5]));
        } else if (args.size() == 2 && args[0] == "archive") {
            rc = archive(args[1]);
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        std::cerr << "failed: " << e.what() << "\n";
        return 1;
    }
    std::cout << "RESULT peak_rss_kib " << peak_rss_kib() << std::endl;
    return rc;
}
