// velquar-capture: captures with the raw-network capability this program alone is given, and
// hands Velquar the byte counts of each flow over the channel on standard input.
#include "NetUtil.CaptureSocket.Linux.h"

#include <unistd.h>

int main() {
    return RunCaptureHelper(STDIN_FILENO);
}
