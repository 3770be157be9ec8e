#pragma once

#include <cstdlib>

// Stops the run where a target finds its parser breaking a promise, so that libFuzzer keeps
// the input and the replay fails.
inline void FuzzCheck(bool holds) {
    if (!holds)
        std::abort();
}
