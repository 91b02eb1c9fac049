#pragma once

// What velmora-suites prints: the suite table, a suite's changed files, and the progress line
// of a download.

#include "suites/command_line_dialog.h"
#include "suites/download_progress.h"

#include <cstddef>

namespace velmora::app {

// The rows of the last load, as tab-separated lines or as a JSON array.
void print_list(const suites::CommandLineDialog& dialog, bool json);

// The state of the last scan and its changed files, added then modified then deleted.
void print_status(const suites::CommandLineDialog& dialog, bool json);

// The progress line of a download on a terminal: files, bytes and rate, redrawn in place.
class ProgressLine {
public:
    void draw(const suites::DownloadProgressSnapshot& snap);
    void clear();

private:
    std::size_t width_ = 0;
};

}  // namespace velmora::app
