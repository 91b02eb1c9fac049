// Comparing a folder with its index, against sha1sum over the same files.
//
//   find_changes_bench [benchmark flags]
//
// Makes about 1 GB in 5,000 files under the temporary folder (VELMORA_BENCH_SCALE scales it),
// builds the index, reads everything once so the page cache is warm, then measures
// Index::find_changes on the unchanged tree and `sha1sum` over the same files, and prints the
// ratio. The data is removed at the end. With VELMORA_BENCH_LARGE_LAST=1 the file that the scan
// meets last is made 200 MB, so that a pool that hashes in scan order ends on it alone.

#include "assets/records/file_index.h"
#include "bench/bench_tree.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace velmora::assets;
using velmora::bench::BenchFolder;

struct Data {
    BenchFolder folder{"find-changes"};
    fs::path tree;
    fs::path file_list;
    Index index;
    std::int64_t bytes = 0;
};
Data* data = nullptr;

void make_data() {
    const int files = std::max(1, static_cast<int>(5000 * velmora::bench::scale()));
    const std::size_t file_size = 1000 * 1000 * 1000 / 5000;  // 200 kB
    data->tree = data->folder.root() / "tree";
    data->file_list = data->folder.root() / "files.list";
    std::string content(file_size, '\0');
    for (int i = 0; i < files; ++i) {
        const fs::path dir = data->tree / fmt::format("d{}", i % 50) / fmt::format("e{}", i % 7);
        fs::create_directories(dir);
        velmora::bench::fill_random(content, static_cast<std::uint64_t>(i));
        velmora::bench::write_file(dir / fmt::format("f{}.bin", i), content);
    }
    if (const char* large_last = std::getenv("VELMORA_BENCH_LARGE_LAST");
        large_last != nullptr && std::string(large_last) == "1") {
        fs::path last;
        for (const auto& file : scantree(data->tree)) last = file;
        content.assign(200 * 1000 * 1000, '\0');
        velmora::bench::fill_random(content, static_cast<std::uint64_t>(files));
        velmora::bench::write_file(last, content);
        std::printf("the scan's last file is 200 MB: %s\n", last.filename().string().c_str());
    }
    // The index of the tree as it stands; computing it also warms the page cache.
    data->index = Index("bench", "/v/1");
    std::string list;
    for (const auto& file : scantree(data->tree)) {
        const auto local = get_local_path(file, data->tree);
        const auto size = static_cast<std::int64_t>(fs::file_size(file));
        data->index.entries.emplace_back(local, get_remote_path(local, "/v/1"), size,
                                         calculate_checksum(file));
        data->bytes += size;
        list += file.string();
        list.push_back('\0');
    }
    velmora::bench::write_file(data->file_list, list);
}

void BM_find_changes(benchmark::State& state) {
    const velmora::bench::CpuPerIteration cpu(state, "BM_find_changes", false);
    for (auto _ : state) {
        const Changes changes = data->index.find_changes(data->tree, IgnoreRules());
        if (!changes.added.empty() || !changes.modified.empty() || !changes.deleted.empty())
            state.SkipWithError("the unchanged tree shows changes");
    }
    state.SetBytesProcessed(state.iterations() * data->bytes);
}
BENCHMARK(BM_find_changes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_sha1sum(benchmark::State& state) {
    const std::string command =
        fmt::format("xargs -0 -a '{}' sha1sum > /dev/null", data->file_list.string());
    const velmora::bench::CpuPerIteration cpu(state, "BM_sha1sum", true);
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("sha1sum failed");
    }
    state.SetBytesProcessed(state.iterations() * data->bytes);
}
BENCHMARK(BM_sha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto owned = std::make_unique<Data>();
    data = owned.get();
    make_data();
    std::printf("data: %zu files, %.1f MB\n", data->index.entries.size(), data->bytes / 1e6);

    velmora::bench::TimeKeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.seconds;
    const auto& cpu = velmora::bench::cpu_per_iteration();
    if (t.contains("BM_find_changes") && t.contains("BM_sha1sum")) {
        std::printf("wall clock: find_changes %.3f s, sha1sum %.3f s, ratio %.2f (goal <= 0.2)\n",
                    t.at("BM_find_changes"), t.at("BM_sha1sum"),
                    t.at("BM_find_changes") / t.at("BM_sha1sum"));
        std::printf("cpu time:   find_changes %.3f s (all threads), sha1sum %.3f s\n",
                    cpu.at("BM_find_changes"), cpu.at("BM_sha1sum"));
    }
    benchmark::Shutdown();
    return 0;
}
