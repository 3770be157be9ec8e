#pragma once

#include "GUI.BaseDialog.h"

#include <QString>

class QTableWidget;
struct THidden;

// "True" or "False" (any case), or a number (0 false); defaultValue for any other text.
bool HiddenBoolean(const QString& text, bool defaultValue);
// Text of an integer value cell; anything that is no integer gives the default.
int HiddenInteger(const QString& text, int defaultValue);
// Whether the value of row `row` (0 to 7) of the editor differs from its default.
bool HiddenRowChanged(const THidden& hidden, int row);

// Editor of the expert settings in TSettings::Hidden, without OK or Cancel. Whatever it holds
// when it closes is written into the live settings (saved with their next save).
class TfmHiddenSettings : public TfmBaseDialog {
    Q_OBJECT
public:
    static constexpr int kHeight = 422;

    explicit TfmHiddenSettings(QWidget* parent = nullptr);

    // Stores the values, then closes (every way of closing passes here).
    void done(int result) override;

    QTableWidget* veHiddenSettings;

private:
    void FormCreate();
    void AddRow(const QString& caption, const QString& value, bool changed);
    void AddBooleanRow(const QString& caption, bool value, bool changed);
    QString ValueText(int row) const;
    void StoreValues();
};
