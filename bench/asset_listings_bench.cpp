// Version listings from eight threads through one asset-service session, against the same
// listings each made on a session of its own (a new connection per call).
//
//   asset_listings_bench [benchmark flags]
//
// Starts the simulated asset service (sim/server.py --assets) with one asset, then makes 400
// list_asset_versions calls from 8 threads per iteration. Prints the time of both forms, their
// ratio, and the TCP connections the service accepted per iteration of each.

#include "assets/client/asset_manager_client.h"
#include "assets/client/tests/sim_service.h"
#include "bench/bench_tree.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace velmora::assets;

constexpr int THREADS = 8;
constexpr int CALLS = 400;

testing::SimService* sim = nullptr;
std::map<std::string, double> connections;  // accepted over all iterations, by benchmark
std::map<std::string, double> iterations;

// Runs CALLS listings spread over THREADS threads; `call` makes one.
template <typename Call>
void run_listings(benchmark::State& state, Call&& call) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < CALLS / THREADS; ++i) {
                try {
                    if (call().size() != 1) ++failures;
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    if (failures > 0) state.SkipWithError("a listing failed");
}

void measure(benchmark::State& state, const char* name, bool shared) {
    AssetManagerConfig config(sim->address, "http", sim->token);
    velmora::http::Session session(session_options(config));
    AssetManagerClient client(config, session);
    sim->control("POST", "reset");
    for (auto _ : state) {
        if (shared) {
            run_listings(state, [&] { return client.list_asset_versions("bench"); });
        } else {
            run_listings(state, [&] {
                velmora::http::Session own(session_options(config));
                return AssetManagerClient(config, own).list_asset_versions("bench");
            });
        }
    }
    // The control calls of reset and state open one connection each.
    connections[name] = sim->state()["accepted"].get<double>() - 1;
    iterations[name] = static_cast<double>(state.iterations());
}

void BM_shared_session(benchmark::State& state) {
    measure(state, "BM_shared_session", true);
}
BENCHMARK(BM_shared_session)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_session_per_call(benchmark::State& state) {
    measure(state, "BM_session_per_call", false);
}
BENCHMARK(BM_session_per_call)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    testing::SimService service;
    sim = &service;
    service.seed({{"asset_name", "bench"}, {"files", {{"a.txt", "A"}}}});

    velmora::bench::TimeKeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.seconds;
    if (t.contains("BM_shared_session") && t.contains("BM_session_per_call")) {
        std::printf(
            "%d listings from %d threads: shared session %.3f s, session per call %.3f s, "
            "ratio %.2f\n",
            CALLS, THREADS, t.at("BM_shared_session"), t.at("BM_session_per_call"),
            t.at("BM_shared_session") / t.at("BM_session_per_call"));
        std::printf(
            "connections accepted: shared session %.0f for %.0f listings (goal <= 8), "
            "session per call %.0f for %.0f listings\n",
            connections["BM_shared_session"], CALLS * iterations["BM_shared_session"],
            connections["BM_session_per_call"], CALLS * iterations["BM_session_per_call"]);
    }
    benchmark::Shutdown();
    return 0;
}
