// velquar-capture: opens the filtered packet capture socket with the raw-network capability
// this program alone is given, and hands it to Velquar through standard input.
#include "NetUtil.CaptureSocket.Linux.h"

#include <unistd.h>

int main() {
    return RunCaptureHelper(STDIN_FILENO);
}
