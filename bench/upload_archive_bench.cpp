// Building the full upload archive of a suite, against `tar -cf - | gzip -9` on the same files.
//
//   upload_archive_bench [benchmark flags]
//
// Makes a mixed suite of about 300 MB under the temporary folder (VELMORA_BENCH_SCALE scales
// it): scripts (text), CSV data and PNG-like images (incompressible), just written and so in
// the page cache; then measures the archive step of create_asset (listing the files, tar, gzip
// level 9) and the shell pipeline, and prints the ratio. The data is removed at the end.

#include "assets/client/asset_manager.h"
#include "bench/bench_tree.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace velmora::assets;
using velmora::bench::BenchFolder;

// What both benchmarks share. main owns the one instance and `data` only points at it, so it must
// outlive the benchmark run. `bytes` and `files` count what make_data wrote, before any archiving.
struct Data {
    BenchFolder folder{"upload-archive"};
    fs::path suite;
    std::int64_t bytes = 0;
    int files = 0;
};
Data* data = nullptr;

// Script-like text: words from a small vocabulary, in lines, as compressible as real scripts.
std::string script_text(std::size_t size, std::uint64_t seed) {
    static const char* const words[] = {
        "Click", "TypeText", "WaitFor", "image",     "if",        "end", "repeat", "put", "into",
        "log",   "the",      "screen",  "Button_OK", "\"Login\"", "set", "to",     "1.5", "return"};
    std::mt19937_64 random(seed);
    std::string text;
    text.reserve(size + 32);
    while (text.size() < size) {
        // Two to seven words a line; the last word takes the line feed instead of a space.
        const int count = 2 + static_cast<int>(random() % 6);
        for (int i = 0; i < count; ++i) {
            text += words[random() % std::size(words)];
            text += i + 1 < count ? ' ' : '\n';
        }
    }
    // The loop stops after the first whole line that reaches `size`, so the surplus is cut off and
    // the last line may end in mid-word.
    text.resize(size);
    return text;
}

std::string csv_text(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string text = "id,name,value,when\n";
    // Months run from 1 to 9 and days from 10 to 19, so each row holds a real date without any
    // check.
    while (text.size() < size)
        text += fmt::format("{},user{},{}.{},2024-0{}-1{}\n", random() % 100000, random() % 500,
                            random() % 10000, random() % 100, 1 + random() % 9, random() % 10);
    text.resize(size);
    return text;
}

void make_data() {
    const double scale = velmora::bench::scale();
    // At scale 1 the target is 300,000,000 bytes. Each round adds 40,000 + 400,000 + 400,000 =
    // 840,000, so the loop ends after 358 rounds with 1074 files and 300,720,000 bytes: it passes
    // the target by less than one round.
    const std::int64_t target = static_cast<std::int64_t>(300.0 * 1000 * 1000 * scale);
    data->suite = data->folder.root() / "Mixed";
    fs::create_directories(data->suite / ".vam");
    std::string content;
    for (int i = 0; data->bytes < target; ++i) {
        // Rounds are dealt out over 20 folders; the file names carry `i` itself, so files that
        // share a folder never collide.
        const fs::path dir = data->suite / fmt::format("Part{}", i % 20);
        fs::create_directories(dir / "Scripts");
        fs::create_directories(dir / "Data");
        fs::create_directories(dir / "Images");
        // Seeding by round number gives every file its own contents, yet the scripts come out the
        // same on each run, which keeps runs comparable.
        const auto seed = static_cast<std::uint64_t>(i);
        const std::string script = script_text(40 * 1000, seed);
        velmora::bench::write_file(dir / "Scripts" / fmt::format("s{}.script", i), script);
        const std::string csv = csv_text(400 * 1000, seed);
        velmora::bench::write_file(dir / "Data" / fmt::format("d{}.csv", i), csv);
        content.assign(400 * 1000, '\0');
        velmora::bench::fill_random(content, seed);
        // Eight bytes replace eight, so the size stays at 400,000; only the signature is that of a
        // PNG, the rest stays random filler.
        content.replace(0, 8, "\x89PNG\r\n\x1a\n");
        velmora::bench::write_file(dir / "Images" / fmt::format("i{}.png", i), content);
        data->bytes += static_cast<std::int64_t>(script.size() + csv.size() + content.size());
        data->files += 3;
    }
}

void BM_create_tar(benchmark::State& state) {
    // Built before the loop, so that setting up the manager is not part of the measured time.
    AssetManager manager(AssetManagerConfig("127.0.0.1:9"));
    const velmora::bench::CpuPerIteration cpu(state, "BM_create_tar", false);
    for (auto _ : state) {
        const fs::path tar = manager._create_tar(data->suite, IgnoreRules());
        // Reading the size and deleting the archive happen with the timer stopped. The counter is
        // overwritten each time and ends up with the last archive's size.
        state.PauseTiming();
        state.counters["archive_MB"] = static_cast<double>(fs::file_size(tar)) / 1e6;
        fs::remove(tar);
        state.ResumeTiming();
    }
    // Counts source bytes, not archive bytes, so the rate shown is how fast the suite is consumed
    // and compares directly with the baseline's.
    state.SetBytesProcessed(state.iterations() * data->bytes);
}
// Wall time is what counts here, as CPU time of the benchmark's own thread would miss work done
// elsewhere. Three fixed passes replace the library's own choice of a count.
BENCHMARK(BM_create_tar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_tar_gzip9(benchmark::State& state) {
    // Lies beside the suite folder, not inside it, so tar never meets its own output.
    const fs::path out = data->folder.root() / "baseline.tar.gz";
    // With -C the names start at "./", which is what lets the exclude pattern match the suite's
    // .vam folder.
    const std::string command = fmt::format("tar -cf - -C '{}' --exclude=./.vam . | gzip -9 > '{}'",
                                            data->suite.string(), out.string());
    const velmora::bench::CpuPerIteration cpu(state, "BM_tar_gzip9", true);
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("tar | gzip failed");
        state.PauseTiming();
        // The shell's ">" truncates the file on each pass, so unlike in BM_create_tar nothing has
        // to be removed here.
        state.counters["archive_MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * data->bytes);
}
BENCHMARK(BM_tar_gzip9)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto owned = std::make_unique<Data>();
    data = owned.get();
    // Must come after `data` is set and before the benchmarks run, as they read the suite through
    // that pointer.
    make_data();
    std::printf("data: %d files, %.1f MB\n", data->files, static_cast<double>(data->bytes) / 1e6);

    velmora::bench::TimeKeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.seconds;
    const auto& cpu = velmora::bench::cpu_per_iteration();
    // A benchmark filter on the command line can leave either one out; without both there is no
    // ratio to print. With 6 s against 12 s it would be 0.50, within the goal.
    if (t.contains("BM_create_tar") && t.contains("BM_tar_gzip9")) {
        std::printf("wall clock: archive %.3f s, tar | gzip -9 %.3f s, ratio %.2f (goal <= 0.6)\n",
                    t.at("BM_create_tar"), t.at("BM_tar_gzip9"),
                    t.at("BM_create_tar") / t.at("BM_tar_gzip9"));
        // These keys are the names the benchmarks hand to CpuPerIteration; renaming one there
        // without changing it here makes at() throw.
        std::printf("cpu time:   archive %.3f s, tar | gzip -9 %.3f s\n", cpu.at("BM_create_tar"),
                    cpu.at("BM_tar_gzip9"));
    }
    benchmark::Shutdown();
    return 0;
}
