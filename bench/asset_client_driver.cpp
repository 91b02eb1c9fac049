// Downloads an asset for the download benchmarks (bench/asset_client_bench.py) and prints its
// figures as "RESULT <key> <value>" lines on stdout:
//
//   asset_client_driver download <address> <token> <assets_dir> <asset_name>
//
// download_asset of the asset's latest version into assets_dir/<asset_name> (overwrite on,
// no dependencies), then the process's peak resident set size (VmHWM, KiB).

#include "assets/client/asset_manager.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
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
    auto version = manager.download_asset(assets_dir, asset_name, std::nullopt, std::nullopt, true,
                                          false, &report);
    double elapsed = seconds_since(start);
    std::cout << "RESULT version " << version.name << "\n"
              << "RESULT files_downloaded " << report.files_downloaded << "\n"
              << "RESULT seconds " << elapsed << "\n";
    return 0;
}

int usage() {
    std::cerr << "usage: asset_client_driver download <address> <token> <assets_dir> <asset>\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int rc = 0;
    try {
        if (args.size() == 5 && args[0] == "download") {
            rc = download(args[1], args[2], args[3], args[4]);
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
