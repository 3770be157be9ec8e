/*
 * Routes every message box, file choice and text query through one replaceable sink. The modal
 * sink builds Qt dialogs with NewMessageBox, NewFileDialog and NewInputDialog and runs them. The
 * recording sink logs each request and answers from scripted lists. TMessageSinkScope swaps the
 * pointer that CurrentSink holds and restores it when destroyed, so nested scopes must end in
 * reverse order. Each dialog is attached to an owner that DialogOwner finds by following the
 * active window down through the modal dialogs it waits on, and it takes stay-on-top from that
 * owner or from any such window of the program.
 */
#include "Core.Dialogs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QShortcut>
#include <QUrl>

#include <algorithm>

namespace {

const QString kCaption = QStringLiteral("Velquar");

// Where the last file was chosen in this run; empty before the first.
QString& LastFolder() {
    // Set only by a confirmed choice in the modal sink's SelectFile; empty means no file has been
    // chosen yet in this run.
    static QString folder;
    return folder;
}

QString StartFolder(const QString& initialDir) {
    if (!initialDir.isEmpty())
        return initialDir;
    return LastFolder().isEmpty() ? QDir::homePath() : LastFolder();
}

// Runs a dialog that belongs to its owner, which frees it should the owner go first.
template <class TDialog> int ExecOwned(std::unique_ptr<TDialog>& dialog) {
    // The owner may delete the dialog while exec runs its event loop. The QPointer then turns
    // null, and release drops the pointer so the unique_ptr does not delete it a second time,
    // leaving it null for callers to test.
    const QPointer<TDialog> alive = dialog.get();
    const int result = dialog->exec();
    if (!alive)
        dialog.release();
    return result;
}

class TModalMessageSink : public TMessageSink {
public:
    bool MessageBox(TMessageBoxKind kind, const QString& text) override {
        return MessageBox(kind, text, QString());
    }

    bool MessageBox(TMessageBoxKind kind, const QString& text, const QString& caption) override {
        auto box = NewMessageBox(kind, text);
        if (!caption.isEmpty())
            box->setWindowTitle(caption);
        const int answer = ExecOwned(box);
        // Esc gives the escape button set by LookOf; for questions that is Cancel or No, so it
        // answers false.
        return answer == QMessageBox::Ok || answer == QMessageBox::Yes;
    }

    std::optional<QString> SelectFile(const TFileDialogRequest& request) override {
        auto dialog = NewFileDialog(request);
        // The dialog is tested after exec because ExecOwned leaves it null when its owner deleted
        // it.
        if (ExecOwned(dialog) != QDialog::Accepted || !dialog || dialog->selectedFiles().isEmpty())
            return std::nullopt;
        const QString chosen = dialog->selectedFiles().front();
        LastFolder() = QFileInfo(chosen).absolutePath();
        return chosen;
    }

    std::optional<QString> InputQuery(const QString& caption, const QString& prompt,
                                      const QString& value) override {
        auto dialog = NewInputDialog(caption, prompt, value);
        if (ExecOwned(dialog) != QDialog::Accepted || !dialog)
            return std::nullopt;
        return dialog->textValue();
    }
};

TMessageSink*& CurrentSink() {
    static TModalMessageSink modal;
    // Starts at the modal sink, which lives for the whole program; TMessageSinkScope swaps this
    // pointer.
    static TMessageSink* current = &modal;
    return current;
}

struct TBoxLook {
    QMessageBox::Icon Icon;
    QMessageBox::StandardButtons Buttons;
    QMessageBox::StandardButton Escape;
};

// Each question's escape button is its negative answer, so closing a question with Esc never
// confirms it.
TBoxLook LookOf(TMessageBoxKind kind) {
    switch (kind) {
    case TMessageBoxKind::mbError:
        return {QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok};
    case TMessageBoxKind::mbInfo:
        return {QMessageBox::Information, QMessageBox::Ok, QMessageBox::Ok};
    case TMessageBoxKind::mbOkCancel:
        return {QMessageBox::Question, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel};
    case TMessageBoxKind::mbYesNo:
        return {QMessageBox::Question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No};
    case TMessageBoxKind::mbWarningYesNo:
        return {QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No, QMessageBox::No};
    }
    // Reached only for a value outside the listed kinds: a plain box with OK.
    return {QMessageBox::NoIcon, QMessageBox::Ok, QMessageBox::Ok};
}

// The shown modal dialog that belongs to the window, if any.
QWidget* ModalDialogOf(const QWidget& window) {
    // Returns the first visible modal top-level widget whose parent lies in the window; the window
    // itself is skipped.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget != &window && widget->isVisible() && widget->isModal() &&
            widget->parentWidget() && widget->parentWidget()->window() == &window)
            return widget;
    return nullptr;
}

// A window of the program is shown and kept above the others (a graph window): a dialog of
// no window must come up above it, not hidden under it.
bool AnyWindowOnTop() {
    const QWidgetList windows = QApplication::topLevelWidgets();
    return std::any_of(windows.begin(), windows.end(), [](const QWidget* window) {
        return window->isVisible() && window->windowType() != Qt::Popup &&
               window->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
    });
}

// Removes and returns the next scripted answer, or returns fallback once the script is used up.
template <class T> T TakeFirst(QList<T>& script, T fallback) {
    return script.isEmpty() ? fallback : script.takeFirst();
}

} // namespace

TMessageSink& MessageSink() {
    return *CurrentSink();
}

TMessageSinkScope::TMessageSinkScope(TMessageSink& sink) : fPrevious(CurrentSink()) {
    CurrentSink() = &sink;
}

TMessageSinkScope::~TMessageSinkScope() {
    CurrentSink() = fPrevious;
}

void ShowError(const QString& text) {
    MessageSink().MessageBox(TMessageBoxKind::mbError, text);
}

void ShowInfo(const QString& text) {
    MessageSink().MessageBox(TMessageBoxKind::mbInfo, text);
}

void OpenBuildAddress(const QString& address, const QString& notConfigured) {
    if (address.isEmpty())
        ShowInfo(notConfigured);
    else
        QDesktopServices::openUrl(QUrl(address));
}

bool AskOkCancel(const QString& text) {
    return MessageSink().MessageBox(TMessageBoxKind::mbOkCancel, text);
}

bool AskOkCancelCaptioned(const QString& text, const QString& caption) {
    return MessageSink().MessageBox(TMessageBoxKind::mbOkCancel, text, caption);
}

bool AskYesNo(const QString& text) {
    return MessageSink().MessageBox(TMessageBoxKind::mbYesNo, text);
}

bool AskYesNoWarning(const QString& text, const QString& caption) {
    return MessageSink().MessageBox(TMessageBoxKind::mbWarningYesNo, text, caption);
}

bool SelectFile(QString& fileName, const QString& filter, const QString& defaultExt,
                const QString& title, const QString& initialDir, bool save) {
    const auto chosen =
        MessageSink().SelectFile({filter, defaultExt, title, initialDir, fileName, save});
    if (!chosen)
        return false;
    fileName = *chosen;
    return true;
}

bool InputQuery(const QString& caption, const QString& prompt, QString& value) {
    const auto typed = MessageSink().InputQuery(caption, prompt, value);
    if (!typed)
        return false;
    value = *typed;
    return true;
}

QWidget* DialogOwner() {
    QWidget* active = QApplication::activeWindow();
    if (!active || !active->isVisible())
        return nullptr;
    // A command of the active window; should that window wait on a dialog of its own, the
    // new one goes over that dialog.
    QWidget* owner = active->window();
    // When the window waits on a dialog that itself waits on another, the loop ends with the
    // innermost dialog as owner.
    while (QWidget* dialog = ModalDialogOf(*owner))
        owner = dialog;
    return owner;
}

void AttachDialog(QDialog& dialog, QWidget* owner) {
    // setParent with only a parent would reset the window flags and make the dialog a child
    // widget; passing its own flags keeps it a separate window.
    if (owner && dialog.parentWidget() != owner)
        dialog.setParent(owner, dialog.windowFlags());
    if (owner ? owner->windowFlags().testFlag(Qt::WindowStaysOnTopHint) : AnyWindowOnTop())
        dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
    dialog.setWindowModality(owner ? Qt::WindowModal : Qt::ApplicationModal);
}

int ExecDialog(QDialog& dialog) {
    QWidget* parent = dialog.parentWidget();
    // A parent may be a widget inside a window, so its top-level window is the owner that gets
    // attached.
    AttachDialog(dialog, parent ? parent->window() : DialogOwner());
    return dialog.exec();
}

void CloseOnEscape(QWidget& window) {
    // The shortcut is a child of the window, so it is freed together with the window.
    QObject::connect(new QShortcut(QKeySequence::Cancel, &window), &QShortcut::activated, &window,
                     &QWidget::close);
}

bool TRecordingMessageSink::MessageBox(TMessageBoxKind kind, const QString& text) {
    return MessageBox(kind, text, QString());
}

bool TRecordingMessageSink::MessageBox(TMessageBoxKind kind, const QString& text,
                                       const QString& caption) {
    Messages.append({kind, text, caption});
    const bool question = kind == TMessageBoxKind::mbOkCancel || kind == TMessageBoxKind::mbYesNo ||
                          kind == TMessageBoxKind::mbWarningYesNo;
    // Only questions consume a scripted answer; errors and notices return false and leave Answers
    // alone. With Answers {true}, an error box followed by a Yes/No question gives false, then
    // true; a second question finds the list empty and gets false.
    return question && TakeFirst(Answers, false);
}

std::optional<QString> TRecordingMessageSink::SelectFile(const TFileDialogRequest& request) {
    FileRequests.append(request);
    // An empty FileAnswers list and a scripted nullopt both read as a cancelled dialog.
    return TakeFirst(FileAnswers, std::optional<QString>());
}

std::optional<QString> TRecordingMessageSink::InputQuery(const QString&, const QString& prompt,
                                                         const QString&) {
    Prompts.append(prompt);
    return TakeFirst(TextAnswers, std::optional<QString>());
}

std::unique_ptr<QMessageBox> NewMessageBox(TMessageBoxKind kind, const QString& text,
                                           QWidget* owner) {
    const TBoxLook look = LookOf(kind);
    // Every box starts with the product caption; the modal sink's MessageBox replaces it when a
    // caption is given.
    auto box = std::make_unique<QMessageBox>(look.Icon, kCaption, text, look.Buttons);
    // Plain text shows any markup in the message literally instead of rendering it.
    box->setTextFormat(Qt::PlainText);
    box->setEscapeButton(look.Escape);
    AttachDialog(*box, owner);
    return box;
}

std::unique_ptr<QFileDialog> NewFileDialog(const TFileDialogRequest& request, QWidget* owner) {
    auto dialog = std::make_unique<QFileDialog>();
    AttachDialog(*dialog, owner);
    dialog->setAcceptMode(request.Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog->setFileMode(request.Save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // Clearing this option makes a save dialog ask before it replaces an existing file.
    dialog->setOption(QFileDialog::DontConfirmOverwrite, false);
    if (!request.Title.isEmpty())
        dialog->setWindowTitle(request.Title);
    QString suffix = request.DefaultExt;
    // Qt wants the suffix without its dot: ".csv" becomes "csv".
    if (suffix.startsWith(QLatin1Char('.')))
        suffix.remove(0, 1);
    dialog->setDefaultSuffix(suffix);
    if (!request.Filter.isEmpty())
        dialog->setNameFilters(FileDialogFilters(request.Filter));
    // A name typed without an extension gets the one of the file type chosen.
    QFileDialog* files = dialog.get();
    // files is the context object, so the connection ends when the dialog is destroyed. A filter
    // such as "All (*)" has no suffix and leaves the previous default in place.
    QObject::connect(files, &QFileDialog::filterSelected, files, [files](const QString& filter) {
        const QString typeSuffix = FilterSuffix(filter);
        if (!typeSuffix.isEmpty())
            files->setDefaultSuffix(typeSuffix);
    });
    dialog->setDirectory(StartFolder(request.InitialDir));
    if (!request.FileName.isEmpty())
        dialog->selectFile(request.FileName);
    return dialog;
}

std::unique_ptr<QInputDialog> NewInputDialog(const QString& caption, const QString& prompt,
                                             const QString& value, QWidget* owner) {
    auto dialog = std::make_unique<QInputDialog>();
    AttachDialog(*dialog, owner);
    dialog->setWindowTitle(caption);
    dialog->setLabelText(prompt);
    dialog->setInputMode(QInputDialog::TextInput);
    dialog->setTextValue(value);
    return dialog;
}

QString FilterSuffix(const QString& nameFilter) {
    // Captures the extension after the first "(*." up to a space, semicolon, star, question mark
    // or closing parenthesis: "Text (*.txt *.log)" gives "txt", and "Any (*.*)" gives nothing.
    static const QRegularExpression firstPattern(QStringLiteral("\\(\\*\\.([^ ;*?)]+)"));
    const QRegularExpressionMatch match = firstPattern.match(nameFilter);
    return match.hasMatch() ? match.captured(1) : QString();
}

QStringList FileDialogFilters(const QString& filter) {
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList filters;
    // Parts are read as name/pattern pairs; a trailing name without patterns serves as its own
    // pattern, so "A|*.a|B" gives "A (*.a)" and "B (B)".
    for (qsizetype i = 0; i < parts.size(); i += 2) {
        const QString patterns = i + 1 < parts.size() ? parts[i + 1] : parts[i];
        // Empty entries from doubled or trailing semicolons are dropped and the rest are trimmed:
        // "*.a; *.b;" becomes "*.a *.b".
        QStringList list = patterns.split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString& pattern : list)
            pattern = pattern.trimmed();
        filters.append(QStringLiteral("%1 (%2)").arg(parts[i], list.join(QLatin1Char(' '))));
    }
    return filters;
}
