// Standard error into a file for as long as a capture lives, read back line
// by line: how tests see the log lines of background work.
#pragma once

#include <string>
#include <vector>

#include "support.hpp"

namespace support {

class StderrCapture {
   public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // The whole lines written since the last call.
    std::vector<std::string> lines();

   private:
    TempDir dir_;
    int saved_;
    std::size_t seen_ = 0;
};

}  // namespace support
