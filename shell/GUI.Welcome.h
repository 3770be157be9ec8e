#pragma once

#include <QWidget>

#include <functional>

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class TSVGPaintBox;

// Why applications cannot be monitored here, for the greyed option; empty where they can. A user
// outside the group velquar is told how to join it where the capture helper is installed.
QString ApplicationsUnavailableReason();
// The same from the capture's refusal (empty: capture works), whether the user lacks the
// group and the user's login name (for the command that adds it).
QString ApplicationsUnavailableReason(const QString& captureRefusal, bool outsideGroup,
                                      const QString& userName);

// The welcome window of the first run: the language (the environment's proposed), where the
// program lives, and the monitoring mode. It frees itself when closed.
class TfmWelcome : public QWidget {
    Q_OBJECT
public:
    enum TMode { wmNone = -1, wmAdapters = 0, wmApplications = 1 };

    // The applications mode can be chosen only when per-application capture can run; else
    // the option says why (`unavailable`), under it and as its tooltip.
    explicit TfmWelcome(const QString& unavailable = QString(), QWidget* parent = nullptr);

    // The language the LANG variable proposes.
    static QString DetectLanguage();
    static QString DetectLanguage(const QString& lang);

    // The name of the language chosen in the list.
    QString SelectedLanguage() const;
    TMode SelectedMode() const;

    // Runs after each change of language, so the owner can translate the window at once.
    std::function<void(QWidget&)> OnLanguageChange;

    QComboBox* cmbLang;
    QRadioButton* rbAdapters;
    QRadioButton* rbApplications;
    // Why the applications mode cannot be chosen; hidden where it can.
    QLabel* lblApplications;
    QPushButton* btFinish;

Q_SIGNALS:
    // The window is closing, by its button or its frame; the choices can still be read.
    void Closed(TfmWelcome& welcome);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // Enter presses Continue, the default button, as in a dialog.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void cmbLangChange();
    // Makes the window as wide as the widest language needs, and the button as wide as its
    // longest caption with room around it, so that choosing a language changes no size.
    void FitEveryLanguage();

    QLabel* lblLang;
    QLabel* lblFinish;
    QGroupBox* rgMode;
    TSVGPaintBox* pbTray;
};
