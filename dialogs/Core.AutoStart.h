#pragma once

#include <QString>

#include <memory>

// Starts the program with the desktop session through a desktop entry in the user's
// autostart folder; the file is the only record of the state.
class TAutoStart {
public:
    // home: the user's home folder; executable: the program to start.
    TAutoStart(QString home, QString executable);

    // The process-wide object for the user's home (the account's home directory when HOME is
    // not set) and the running executable, made on first use.
    static TAutoStart& Instance();
    static void FreeInstance();
    static void SetInstanceForTesting(std::unique_ptr<TAutoStart> instance);

    // The entry exists (symbolic links followed).
    bool IsEnabled() const;
    // Writes or deletes the entry unless it is already in that state. Raises EVelquarError
    // when the entry could not be written or removed, so the caller can show the real state.
    void SetEnabled(bool value);

    QString EntryFolder() const;
    QString EntryFileName() const;

private:
    void Enable();
    void Disable();

    QString fHome;
    QString fExecutable;
};

inline TAutoStart& AutoStart() {
    return TAutoStart::Instance();
}

// The executable as one argument of an Exec key: quoted when it holds a reserved character,
// field codes and string escapes applied.
QString DesktopExecValue(const QString& executable);
// The whole desktop entry starting that executable.
QByteArray DesktopEntryText(const QString& executable);
