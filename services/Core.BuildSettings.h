#pragma once

#include <QString>

// Values fixed when the program is built (CMake cache variables); empty unless set there.
struct TRelayAccount {
    QString Host;
    QString UserName;
    QString Password;
    // The no-reply sender address used with the account.
    QString Sender;
};

// The built-in e-mail relay account.
TRelayAccount BuildRelayAccount();
// The CA bundle that verifies SMTP and HTTPS servers; empty for the system's.
QString BuildCAFile();
// The version check's version file (HTTPS) and download page; empty when not configured.
QString BuildVersionURL();
QString BuildDownloadURL();
