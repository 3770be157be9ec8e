#pragma once

#include "Core.Common.h"

#include <cmath>

// 0 or a whole day up to 9999-12-31, the last the database can store: what a day of the LAN
// sync's wire format may hold once read.
inline bool IsPeerDay(TDateTime day) {
    return std::isfinite(day) && day == std::trunc(day) && day >= 0 && day <= 2958465;
}
