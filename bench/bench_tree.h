#pragma once

// Throw-away data folders and a reporter that keeps each benchmark's mean time, so that a
// benchmark can print its ratio to a baseline measured in the same run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace velmora::bench {

class BenchFolder {
public:
    explicit BenchFolder(const std::string& name)
        : root_(std::filesystem::temp_directory_path() /
                fmt::format("velmora-{}-{}", name, ::getpid())) {
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    ~BenchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

// Fills a buffer with cheap pseudo-random bytes (xorshift), different for each seed.
inline void fill_random(std::string& buffer, std::uint64_t seed) {
    std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (int b = 0; b < 8; ++b) buffer[i + b] = static_cast<char>(x >> (8 * b));
    }
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

class TimeKeepingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                seconds[run.run_name.function_name] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;  // by benchmark function name
};

// CPU seconds (user and system) used so far by this process, or by its finished children.
// Under load, wall-clock figures depend on the scheduler; CPU figures compare the work done.
inline double cpu_seconds(bool children) {
    rusage usage{};
    ::getrusage(children ? RUSAGE_CHILDREN : RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds per iteration, kept by benchmark function name.
inline std::map<std::string, double>& cpu_per_iteration() {
    static std::map<std::string, double> figures;
    return figures;
}

// Made just before a benchmark's loop, keeps in cpu_per_iteration(), under `name`, the CPU
// seconds per iteration used until the benchmark function returns: by this process, or by its
// finished children.
class CpuPerIteration {
public:
    CpuPerIteration(const benchmark::State& state, std::string name, bool children)
        : state_(state),
          name_(std::move(name)),
          children_(children),
          before_(cpu_seconds(children)) {}
    ~CpuPerIteration() {
        cpu_per_iteration()[name_] =
            (cpu_seconds(children_) - before_) / static_cast<double>(state_.iterations());
    }
    CpuPerIteration(const CpuPerIteration&) = delete;
    CpuPerIteration& operator=(const CpuPerIteration&) = delete;

private:
    const benchmark::State& state_;
    std::string name_;
    bool children_;
    double before_;
};

// The size of the data set, scaled by VELMORA_BENCH_SCALE (for quick runs, e.g. 0.1).
inline double scale() {
    const char* text = std::getenv("VELMORA_BENCH_SCALE");
    return text ? std::atof(text) : 1.0;
}

}  // namespace velmora::bench
