#pragma once

#include "assets/records/record.h"

#include <chrono>

namespace velmora::assets::testing {

// A UTC date-time from its parts.
inline DateTime at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, long us = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} +
           microseconds{us};
}

}  // namespace velmora::assets::testing
