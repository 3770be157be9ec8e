#pragma once

#include <QWidget>

class QLabel;
class TSVGPaintBox;

// Opens the online manual that the build names; says it is not configured where it names none.
void OpenManual();

// The about window: the program's icon, its version (a link to the maker's web page when the
// build names one) and the legal notice. It frees itself when closed.
class TfmAbout : public QWidget {
    Q_OBJECT
public:
    explicit TfmAbout(QWidget* parent = nullptr);

    // "Velquar " and the program's version.
    static QString VersionText();
    // The maker's web address, a setting of the build; empty when it names none.
    static QString HomePage();

    QLabel* lbVersion;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void lbVersionClick();

    TSVGPaintBox* imLogo;
};
