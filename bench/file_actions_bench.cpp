// Figures for the file actions.
//
//   file_actions_bench [benchmark flags]     content hash and text decoding throughput
//   file_actions_bench --list-ludwix FOLDER  one "listLudwix" over FOLDER, its reply written as
//                                            the link's message text to /dev/null; prints the
//                                            phases' times, the reply size and the peak memory
//                                            (bench/list_ludwix.py compares this with cat)

#include "agent/file_actions.h"
#include "agent/utilities.h"
#include "common/file_io.h"
#include "common/json_object.h"
#include "common/json_text.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <sys/resource.h>

namespace {

using velmora::Json;
using velmora::agent::Utilities;

// Script-like text: ASCII lines with now and then a non-ASCII word, LF line ends.
std::string sample_text(std::size_t size, const char* line_end) {
    // The two non-ASCII words are UTF-8 with two-byte and three-byte characters.
    static const char* const WORDS[] = {
        "Click", "\"OK\"", "WaitFor", "5,",     "image",    "put", "\xC3\xA9t\xC3\xA9",
        "if",    "then",   "end",     "repeat", "TypeText", "log", "\xE6\xBC\xA2\xE5\xAD\x97"};
    // The fixed seed gives the same word sequence on every run, so figures from different runs
    // compare.
    std::mt19937 random(42);
    std::string s;
    // The 64 spare bytes cover the overshoot of the last word and its separator, so the string
    // never grows while it is filled.
    s.reserve(size + 64);
    std::size_t line = 0;
    while (s.size() < size) {
        s += WORDS[random() % std::size(WORDS)];
        // Every eighth word is followed by line_end, the others by a space, so a line holds eight
        // words.
        s += ++line % 8 == 0 ? line_end : " ";
    }
    // Cuts the overshoot so that the text has exactly the size on which the callers base their
    // byte rates.
    s.resize(size);
    return s;
}

void BM_calculateCRC(benchmark::State& state) {
    const std::string text = sample_text(static_cast<std::size_t>(state.range(0)), "\n");
    for (auto _ : state) benchmark::DoNotOptimize(Utilities::calculateCRC(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_calculateCRC)->Arg(64 << 10)->Arg(16 << 20);

void BM_decode_text(benchmark::State& state) {
    // The text follows a three-byte UTF-8 byte order mark, which the byte count below leaves out.
    // The second argument picks the line ends: 0 for LF, 1 for CR LF.
    const std::string bytes = "\xEF\xBB\xBF" + sample_text(static_cast<std::size_t>(state.range(0)),
                                                           state.range(1) ? "\r\n" : "\n");
    for (auto _ : state) {
        // Each pass starts from a fresh copy, so the mark and the line ends are there again
        // whatever the call did to the string. The copy is part of the measured time.
        std::string s = bytes;
        velmora::decode_text(s);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_decode_text)->Args({16 << 20, 0})->Args({16 << 20, 1});

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int list_ludwix(const char* folder) {
    velmora::agent::ActionTable table;
    velmora::agent::add_file_actions(table);
    Json message = Json::object();
    message["action"] = "listLudwix";
    message["path"] = folder;
    message["velDriveMsgIdent"] = 1;

    const auto t0 = std::chrono::steady_clock::now();
    Json results = table.at("listLudwix")(message);
    const double listed = seconds_since(t0);

    // The reply as the session sends it.
    Json reply = velmora::json_object(3);
    // The listing is moved, not copied, so its time and memory don't distort the figures. From
    // here on the count of scripts has to be read from the reply.
    reply["msg"] = std::move(results);
    reply["velDriveMsgIdent"] = 1;
    const auto t1 = std::chrono::steady_clock::now();
    const std::string text = velmora::dump_json_text(reply, velmora::INDENTED_TEXT);
    const double dumped = seconds_since(t1);

    const auto t2 = std::chrono::steady_clock::now();
    std::FILE* null = std::fopen("/dev/null", "wb");
    std::fwrite(text.data(), 1, text.size(), null);
    // Closing inside the timed span counts the flush of what stdio still buffers.
    std::fclose(null);
    const double written = seconds_since(t2);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // The total runs from t0 until this call, so it also holds the small steps between the phases
    // and can exceed their sum. Linux gives ru_maxrss in kilobytes: 50,000 is printed as
    // 51,200,000 bytes.
    std::printf(
        "scripts %zu\nlist_seconds %.4f\ndump_seconds %.4f\nwrite_seconds %.4f\n"
        "total_seconds %.4f\nreply_bytes %zu\nmax_rss_bytes %lld\n",
        reply["msg"].size(), listed, dumped, written, seconds_since(t0), text.size(),
        static_cast<long long>(usage.ru_maxrss) * 1024);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before the benchmark library parses the arguments, as this flag is not one of its
    // own.
    if (argc == 3 && std::strcmp(argv[1], "--list-ludwix") == 0) return list_ludwix(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
