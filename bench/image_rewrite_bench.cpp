// Result-image step on a large tool output: find the named PNG files, pack them, and rewrite
// their names in the result text and record. Reports the output size processed per second.
//
// The fixture: a session folder whose last run holds 1,000 small PNG files, and a 10 MB output
// that names each of them once among filler lines (some of which mention full image paths and
// the trigger words without an image).

#include "bench/bench_tree.h"
#include "drive/image_handling.h"
#include "drive/vel_drive_starter.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {
namespace fs = std::filesystem;
using velmora::drive::ImageHandling;
using velmora::drive::VelDriveStarter;
namespace xmlrpc = velmora::drive::xmlrpc;

constexpr int IMAGES = 1000;
constexpr std::size_t OUTPUT_BYTES = 10 * 1024 * 1024;

struct Fixture {
    velmora::bench::BenchFolder folder{"image-rewrite"};
    fs::path suite;
    fs::path run;
    xmlrpc::Struct record;
    std::string text;

    Fixture() {
        suite = folder.root() / "Bench Suite";
        run = suite / "Results" / "Run_001";
        fs::create_directories(run);
        const std::string png(2048, '\x42');
        for (int i = 0; i < IMAGES; ++i)
            std::ofstream(run / image_name(i), std::ios::binary) << png;

        std::string output;
        output.reserve(OUTPUT_BYTES + 4096);
        const std::size_t per_image = OUTPUT_BYTES / IMAGES;
        for (int i = 0; i < IMAGES; ++i) {
            const std::size_t target = output.size() + per_image;
            output += "capturescreen " + image_name(i) + "\n";
            output += "see " + (run / image_name(i)).string() + " for the full picture\n";
            int line = 0;
            while (output.size() < target) {
                output += (line++ % 7 == 0)
                              ? "Log step passed, no screenshot taken on this line at all\n"
                              : "put the value of field 42 into result -- ordinary tool output\n";
            }
        }
        record = {{"Output", output},
                  {"Result", xmlrpc::Struct{{"Status", "Success"},
                                            {"LogFile", (run / "LogFile.txt").string()}}}};
        text = VelDriveStarter::stringFromResponse(record);
    }

    static std::string image_name(int i) { return "shot_" + std::to_string(i) + ".png"; }
};

Fixture& shared_fixture() {
    static Fixture fixture;
    return fixture;
}

void BM_ImageFileProcessAndRewrite(benchmark::State& state) {
    static Fixture& fixture = shared_fixture();
    std::size_t images_found = 0;
    for (auto _ : state) {
        ImageHandling handling;
        handling.sessionLocationSetup(
            velmora::Json{{"cmd", "StartSession"}, {"arg", fixture.suite.string()}});
        const auto images = handling.imageFileProcess(fixture.record);
        std::string text = handling.replaceImageFileNames(images, fixture.text);
        xmlrpc::Struct record = fixture.record;
        handling.replaceImageFileNamesDict(images, record);
        images_found = images.size();
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(record);
    }
    state.counters["images"] = static_cast<double>(images_found);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fixture.text.size()));
}
BENCHMARK(BM_ImageFileProcessAndRewrite)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The three steps on their own, to see where the time goes.
void BM_ImageFileProcessOnly(benchmark::State& state) {
    static Fixture& fixture = shared_fixture();
    for (auto _ : state) {
        ImageHandling handling;
        handling.sessionLocationSetup(
            velmora::Json{{"cmd", "StartSession"}, {"arg", fixture.suite.string()}});
        benchmark::DoNotOptimize(handling.imageFileProcess(fixture.record));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fixture.text.size()));
}
BENCHMARK(BM_ImageFileProcessOnly)->Unit(benchmark::kMillisecond);

void BM_ReplaceInTextOnly(benchmark::State& state) {
    static Fixture& fixture = shared_fixture();
    ImageHandling handling;
    handling.sessionLocationSetup(
        velmora::Json{{"cmd", "StartSession"}, {"arg", fixture.suite.string()}});
    const auto images = handling.imageFileProcess(fixture.record);
    for (auto _ : state)
        benchmark::DoNotOptimize(handling.replaceImageFileNames(images, fixture.text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fixture.text.size()));
}
BENCHMARK(BM_ReplaceInTextOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Log records are formatted as in the agent (debug level) but go nowhere.
    auto quiet =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    quiet->set_level(spdlog::level::debug);
    spdlog::set_default_logger(quiet);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
