#pragma once

// velmora-check: whether this machine can serve as an execution environment with the given
// agent options, one step at a time. Every step runs; a step whose prerequisite failed is
// skipped and says which.

#include "agent/options.h"
#include "common/json_text.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::app {

enum class Verdict { Pass, Fail, Skipped, NotApplicable };

std::string_view verdict_name(Verdict verdict);

struct StepOutcome {
    std::string id;    // stable key for scripts: "resolve", "tcp", "tls", ...
    std::string name;  // what the step checks, for people
    Verdict verdict = Verdict::Pass;
    std::chrono::milliseconds elapsed{0};
    std::string detail;
};

// Runs every step for the options (the token already taken from the environment when absent).
// Network steps are each bounded by `timeout`.
std::vector<StepOutcome> run_connectivity_check(const agent::AgentOptions& options,
                                                std::chrono::seconds timeout);

// True when no step failed or was skipped.
bool check_passed(const std::vector<StepOutcome>& steps);

// One line per step: verdict, name, time and detail.
std::string check_text(const std::vector<StepOutcome>& steps);
Json check_json(const agent::AgentOptions& options, const std::vector<StepOutcome>& steps);

}  // namespace velmora::app
