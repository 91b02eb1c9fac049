// Throughput of the reply-text writer on the text of a large "listLudwix" reply.
//
//   json_text_bench [benchmark flags]
//
// BM_dump_script_mix writes a listing-like value (file records whose contents are script text
// with quotes, CR LF line ends and non-ASCII words, the mix bench/list_ludwix.py generates) in
// the link's indented form; BM_dump_plain_ascii does the same with plain ASCII contents. Bytes per
// second count the input text, so the two figures compare directly.

#include "common/json_text.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

using velmora::Json;

std::string script_text(std::mt19937& random, std::size_t size, bool crlf, bool plain) {
    static const char* const WORDS[] = {"Click",
                                        "\"OK\"",
                                        "WaitFor",
                                        "5,",
                                        "image",
                                        "put",
                                        "TypeText",
                                        "if",
                                        "then",
                                        "end",
                                        "repeat",
                                        "log",
                                        "set",
                                        "to",
                                        "the",
                                        "Velmora",
                                        "\xC3\xA9t\xC3\xA9",
                                        "\xE6\xBC\xA2\xE5\xAD\x97"};
    static const char* const PLAIN_WORDS[] = {"Click", "OK", "WaitFor", "5,", "image", "put"};
    std::string s;
    s.reserve(size + 64);
    std::size_t words = 0;
    while (s.size() < size) {
        s += plain ? PLAIN_WORDS[random() % std::size(PLAIN_WORDS)]
                   : WORDS[random() % std::size(WORDS)];
        s += ++words % 8 == 0 ? (crlf ? "\r\n" : "\n") : " ";
    }
    return s;
}

// Forty files of about 20 kB each, a quarter of them with CR LF line ends.
Json listing(bool plain, std::size_t& text_bytes) {
    std::mt19937 random(7);
    Json files = Json::array();
    text_bytes = 0;
    for (int i = 0; i < 40; ++i) {
        Json file = Json::object();
        file["path"] = "area" + std::to_string(i % 25) + "/script" + std::to_string(i) + ".script";
        file["content"] = script_text(random, 10000 + random() % 20000, i % 4 == 0, plain);
        text_bytes += file["path"].get_ref<const std::string&>().size() +
                      file["content"].get_ref<const std::string&>().size();
        files.push_back(std::move(file));
    }
    Json reply = Json::object();
    reply["msg"] = std::move(files);
    reply["velDriveMsgIdent"] = 1;
    return reply;
}

void dump(benchmark::State& state, bool plain) {
    std::size_t text_bytes = 0;
    const Json reply = listing(plain, text_bytes);
    std::size_t out_bytes = 0;
    for (auto _ : state) {
        const std::string text = velmora::dump_json_text(reply, velmora::INDENTED_TEXT);
        out_bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text_bytes));
    state.counters["out_per_in"] = static_cast<double>(out_bytes) / static_cast<double>(text_bytes);
}

void BM_dump_script_mix(benchmark::State& state) {
    dump(state, false);
}
void BM_dump_plain_ascii(benchmark::State& state) {
    dump(state, true);
}
BENCHMARK(BM_dump_script_mix);
BENCHMARK(BM_dump_plain_ascii);

}  // namespace

BENCHMARK_MAIN();
