#pragma once

// What the suite catalogue needs of the view that shows it: the desktop program's suite dialog
// and the command-line view (command_line_dialog.h) implement this.

#include "suites/suite.h"

#include <functional>
#include <string>
#include <vector>

namespace velmora::suites {

class SuiteDialog {
public:
    virtual ~SuiteDialog() = default;

    // A job has started. The information line is cleared unless `keep_information` (the load
    // that follows a successful upload or download keeps its message).
    virtual void busy(bool keep_information) = 0;
    // A job has ended; called before the job's outcome is delivered.
    virtual void not_busy() = 0;
    virtual void set_suite_information(const std::string& message, Severity severity) = 0;
    virtual void populate_suites(const std::vector<Suite>& suites) = 0;
    virtual void populate_deltas(const std::string& suite_name, SuiteState state,
                                 const Folder& tree) = 0;

    // Runs `work` on a worker thread, then `deliver` on the dialog's own thread. `work` never
    // throws. Once the dialog is gone, `deliver` must be dropped (the work runs to its end).
    virtual void run_job(std::function<void()> work, std::function<void()> deliver) = 0;
};

}  // namespace velmora::suites
