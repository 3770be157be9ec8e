// velquar-watch: watches the interface counters for Velquar's sleeping heartbeat whenever it
// asks over the channel on standard input.
#include "Core.CounterWatch.h"

#include <unistd.h>

int main() {
    return RunCounterWatchHelper(STDIN_FILENO);
}
