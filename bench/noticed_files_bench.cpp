// Selecting the noticed files of a large suite folder, against `find -type f`.
//
//   noticed_files_bench [benchmark flags]
//
// Makes 100,000 small files under the temporary folder (VELMORA_BENCH_SCALE scales it), a few
// of them where the suite rules ignore them, then measures get_noticed_files with the suite
// rules and `find FOLDER -type f` over the same folder, and prints the ratio. The data is
// removed at the end.

#include "assets/records/ignore_rules.h"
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

// The folder is declared first because tree lies inside it; its destructor deletes the files when
// main's owner goes out of scope.
struct Data {
    BenchFolder folder{"noticed-files"};
    fs::path tree;
    std::size_t files = 0;
    std::size_t noticed = 0;
};
// Benchmark functions receive only their State, so they reach the data through this pointer, which
// main sets before anything uses it.
Data* data = nullptr;

void make_data() {
    const auto files = static_cast<std::size_t>(100000 * velmora::bench::scale());
    data->tree = data->folder.root() / "Main.suite";
    const std::string content(100, 's');
    for (std::size_t i = 0; i < files; ++i) {
        fs::path dir;
        // At full scale each of the two Results branches gets 2,000 of the 100,000 files, and
        // 96,000 go to script folders. As i is a multiple of 50 here, i % 20 gives only run0 and
        // run10.
        if (i % 50 == 0)
            dir = data->tree / "Results" / fmt::format("run{}", i % 20);
        else if (i % 50 == 1)
            dir = data->tree / "Lib.suite" / "Results";
        else
            dir = data->tree / fmt::format("Scripts{}", i % 40) / fmt::format("s{}", i % 25);
        // The folder pattern repeats every 200 files, so the early passes create every folder and
        // the later ones skip the call. A pattern with a cycle longer than 2,000 would need a
        // higher limit, since write_file creates no folders.
        if (i < 2000) fs::create_directories(dir);
        velmora::bench::write_file(dir / fmt::format("file{}.script", i), content);
        ++data->files;
    }
}

void BM_get_noticed_files(benchmark::State& state) {
    const velmora::bench::CpuPerIteration cpu(state, "BM_get_noticed_files", false);
    for (auto _ : state) {
        const PathSet noticed = xqt_suite_ignore_rules.get_noticed_files(data->tree);
        // Kept for the summary that main prints after the runs.
        data->noticed = noticed.size();
        benchmark::DoNotOptimize(noticed.size());
    }
    // Counts all files made, ignored ones too, so that the items per second compare directly with
    // those of find.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data->files));
}
BENCHMARK(BM_get_noticed_files)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_find_type_f(benchmark::State& state) {
    // The quotes keep a temporary path with spaces as one shell argument. Starting the shell and
    // find is part of each measured pass.
    const std::string command = fmt::format("find '{}' -type f > /dev/null", data->tree.string());
    // std::system waits for the shell, so the work shows up in the CPU time of finished children,
    // not in this process's own.
    const velmora::bench::CpuPerIteration cpu(state, "BM_find_type_f", true);
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data->files));
}
// The work runs in a child process, so the rate and the two-second minimum have to follow
// wall-clock time.
BENCHMARK(BM_find_type_f)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Lives until main returns, so the data outlasts the benchmarks and is then removed.
    auto owned = std::make_unique<Data>();
    data = owned.get();
    make_data();
    std::printf("data: %zu files\n", data->files);

    velmora::bench::TimeKeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("noticed %zu of %zu files\n", data->noticed, data->files);
    const auto& t = reporter.seconds;
    const auto& cpu = velmora::bench::cpu_per_iteration();
    // A benchmark filter can leave one of the two out, and at() would throw on the missing name.
    // Times are kept in seconds: 0.08 against 0.1 prints as 80.0 ms, 100.0 ms and ratio 0.80.
    if (t.contains("BM_get_noticed_files") && t.contains("BM_find_type_f")) {
        std::printf(
            "wall clock: get_noticed_files %.1f ms, find -type f %.1f ms, ratio %.2f "
            "(goal <= 1.0)\n",
            1e3 * t.at("BM_get_noticed_files"), 1e3 * t.at("BM_find_type_f"),
            t.at("BM_get_noticed_files") / t.at("BM_find_type_f"));
        std::printf("cpu time:   get_noticed_files %.1f ms, find -type f %.1f ms, ratio %.2f\n",
                    1e3 * cpu.at("BM_get_noticed_files"), 1e3 * cpu.at("BM_find_type_f"),
                    cpu.at("BM_get_noticed_files") / cpu.at("BM_find_type_f"));
    }
    benchmark::Shutdown();
    return 0;
}
