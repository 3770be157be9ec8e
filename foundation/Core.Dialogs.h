#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QDialog;
class QFileDialog;
class QInputDialog;
class QMessageBox;
class QWidget;

// The message boxes and the file dialog every window uses. Texts come in translated; the
// boxes are captioned "Velquar". All calls go to the current message sink: the modal boxes
// unless a test or an unattended run installed another (TMessageSinkScope).

enum class TMessageBoxKind { mbError, mbInfo, mbOkCancel, mbYesNo, mbWarningYesNo };

struct TFileDialogRequest {
    // Pascal form: "Name|*.ext|Other|*.a;*.b".
    QString Filter;
    // With or without the leading dot; empty for none.
    QString DefaultExt;
    QString Title;
    // Empty: the folder of the last file chosen, else the user's home.
    QString InitialDir;
    QString FileName;
    bool Save = false;
};

class TMessageSink {
public:
    virtual ~TMessageSink() = default;
    // True when the answer is OK or Yes; a box closed without a choice answers false.
    virtual bool MessageBox(TMessageBoxKind kind, const QString& text) = 0;
    // The same with a caption of its own instead of the product name.
    virtual bool MessageBox(TMessageBoxKind kind, const QString& text, const QString& caption) {
        (void)caption;
        return MessageBox(kind, text);
    }
    // The chosen full file name, or nothing when cancelled.
    virtual std::optional<QString> SelectFile(const TFileDialogRequest& request) = 0;
    // A one-line text box; the text typed, or nothing when cancelled.
    virtual std::optional<QString> InputQuery(const QString& caption, const QString& prompt,
                                              const QString& value) = 0;
};

void ShowError(const QString& text);
void ShowInfo(const QString& text);
// Opens a web address that the build names with the desktop's handler; where it names none
// (empty), shows notConfigured instead.
void OpenBuildAddress(const QString& address, const QString& notConfigured);
bool AskOkCancel(const QString& text);
// The same question captioned with caption (translated) instead of the product name.
bool AskOkCancelCaptioned(const QString& text, const QString& caption);
bool AskYesNo(const QString& text);
// A Yes/No question with the warning icon, captioned with caption (translated).
bool AskYesNoWarning(const QString& text, const QString& caption);
// A save dialog that asks before overwriting, or an open dialog that accepts only existing
// files. True and the chosen full name in fileName when confirmed; fileName unchanged else.
bool SelectFile(QString& fileName, const QString& filter, const QString& defaultExt,
                const QString& title, const QString& initialDir, bool save);
// Asks for one line of text (caption and prompt come in translated), value being the text
// offered. True and the text in value when confirmed; value unchanged else.
bool InputQuery(const QString& caption, const QString& prompt, QString& value);

// The sink in use.
TMessageSink& MessageSink();

// Installs a sink while it lives, then puts the previous one back (user-interface thread).
class TMessageSinkScope {
public:
    explicit TMessageSinkScope(TMessageSink& sink);
    ~TMessageSinkScope();
    TMessageSinkScope(const TMessageSinkScope&) = delete;
    TMessageSinkScope& operator=(const TMessageSinkScope&) = delete;

private:
    TMessageSink* fPrevious;
};

// Records every box and file request and answers from a script, never blocking: for tests
// and unattended runs. Without scripted answers questions answer false and file requests
// are cancelled.
class TRecordingMessageSink : public TMessageSink {
public:
    struct TMessage {
        TMessageBoxKind Kind;
        QString Text;
        // Empty for the product name.
        QString Caption = {};
    };

    bool MessageBox(TMessageBoxKind kind, const QString& text) override;
    bool MessageBox(TMessageBoxKind kind, const QString& text, const QString& caption) override;
    std::optional<QString> SelectFile(const TFileDialogRequest& request) override;
    std::optional<QString> InputQuery(const QString& caption, const QString& prompt,
                                      const QString& value) override;

    QList<TMessage> Messages;
    QList<TFileDialogRequest> FileRequests;
    // Answers to the questions, consumed first to last.
    QList<bool> Answers;
    QList<std::optional<QString>> FileAnswers;
    // Each text query's prompt, and the answers to them (none: cancelled).
    QStringList Prompts;
    QList<std::optional<QString>> TextAnswers;
};

// The window a dialog opened now belongs to: the active window, whose command opens it (or
// the dialog that window waits on), whatever dialogs other windows have open; none while no
// window of the program is active (a command from the tray menu).
QWidget* DialogOwner();
// Makes a dialog belong to a window: it comes up above that window, stays above it while
// that window stays on top of others, and blocks that window alone. A dialog without an
// owner blocks the whole program; it stays on top only while a window of the program does.
void AttachDialog(QDialog& dialog, QWidget* owner);
// Runs a dialog modally for the window it belongs to: its parent's, else DialogOwner()'s.
int ExecDialog(QDialog& dialog);

// Esc closes the window, as it closes a dialog.
void CloseOnEscape(QWidget& window);

// The modal boxes and dialogs, built apart from running them so that their set-up can be
// checked without a user; each belongs to the owner given.
std::unique_ptr<QMessageBox> NewMessageBox(TMessageBoxKind kind, const QString& text,
                                           QWidget* owner = DialogOwner());
std::unique_ptr<QFileDialog> NewFileDialog(const TFileDialogRequest& request,
                                           QWidget* owner = DialogOwner());
std::unique_ptr<QInputDialog> NewInputDialog(const QString& caption, const QString& prompt,
                                             const QString& value, QWidget* owner = DialogOwner());
// "Name|*.a;*.b|Other|*.c" -> {"Name (*.a *.b)", "Other (*.c)"}.
QStringList FileDialogFilters(const QString& filter);
// The extension of a dialog name filter's first pattern: "CSV (*.csv)" -> "csv"; empty for
// "All (*)".
QString FilterSuffix(const QString& nameFilter);
