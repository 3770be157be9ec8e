#pragma once

// The test process in a network namespace of its own where the capture helper captures.
#include "NetUtil.CaptureSocket.Linux.h"
#include "PrivateNetwork.h"

// EnterPrivateNetwork, then a helper started there to see that it captures; why the test
// cannot capture, or an empty text.
inline QString EnterCaptureNetwork() {
    const QString failure = EnterPrivateNetwork();
    if (!failure.isEmpty())
        return failure;
    TCaptureHelperProcess probe;
    if (probe.Start(VQ_CAPTURE_HELPER) != 0)
        return QStringLiteral("the capture helper cannot capture here");
    return QString();
}
