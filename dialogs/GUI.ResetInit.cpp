/*
 * Builds the reset confirmation dialog and turns its two amount fields into bytes. Each amount is
 * a whole number paired with a unit list. AmountOf reads the edit, the unit index and the hidden
 * VolumeMult setting, and passes them to ResetAmountBytes, which scales by UnitFactor with an
 * overflow check. RunResetInit shows the dialog modally and returns both amounts only when it is
 * accepted.
 */
#include "GUI.ResetInit.h"

#include "Core.AdapterList.h"
#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "Core.Settings.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace {

constexpr int kGapBelowWarning = 30;
// The index of MB in the unit lists, the unit each amount starts in.
constexpr int kUnitMB = 1;

// Units 0, 1 and 2 are powers 1 to 3 of the kilo: unit 2 with volumeMult 0 gives 1024 cubed, which
// is 1073741824. An unknown volumeMult or unit index returns 0, which makes the whole amount 0.
uint64_t UnitFactor(int unitIndex, uint8_t volumeMult) {
    if (volumeMult > 1 || unitIndex < 0 || unitIndex > 2)
        return 0;
    const uint64_t kilo = volumeMult == 1 ? 1000 : 1024;
    uint64_t factor = kilo;
    for (int i = 0; i < unitIndex; ++i)
        factor *= kilo;
    return factor;
}

} // namespace

uint64_t ResetAmountBytes(const QString& text, int unitIndex, uint8_t volumeMult) {
    bool ok = false;
    // Empty text fails toLongLong and gives 0.
    const qint64 amount = text.toLongLong(&ok);
    uint64_t bytes = 0;
    // The product is checked for overflow: 20000000000 GB of 1024^3 bytes exceeds 64 bits and
    // gives 0. A valid case: 5 MB with volumeMult 0 is 5242880 bytes.
    if (!ok || amount < 0 ||
        __builtin_mul_overflow(uint64_t(amount), UnitFactor(unitIndex, volumeMult), &bytes))
        return 0;
    return bytes;
}

QString ResetWarningText(const QString& userCaption) {
    QString name = userCaption;
    name.replace(QLatin1Char('\''), QLatin1String("''"));
    return Language().Translate(
               QStringLiteral("Are you sure you want to reset all statistics for")) +
           QStringLiteral(" '") + name + QStringLiteral("'?");
}

TfmResetInit::TfmResetInit(const QString& userCaption, bool anyAdapterActive, QWidget* parent)
    : TfmBaseDialog(parent) {
    setWindowTitle(QStringLiteral("Velquar"));
    lbWarning = new QLabel(ResetWarningText(userCaption), pnContent);
    lbWarning->setTextFormat(Qt::PlainText);
    lbWarning->setWordWrap(true);
    QFont bold = lbWarning->font();
    bold.setBold(true);
    lbWarning->setFont(bold);

    gbResetTo = new QGroupBox(QStringLiteral("Reset usage data"), pnContent);
    auto* grid = new QGridLayout(gbResetTo);
    const auto addRow = [&](int row, const QString& caption, QLineEdit*& edit, QComboBox*& unit) {
        auto* label = new QLabel(caption, gbResetTo);
        // Each amount starts at 0, in MB.
        edit = new QLineEdit(QStringLiteral("0"), gbResetTo);
        // Whole amounts only: stored usage cannot go below zero.
        edit->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
        label->setBuddy(edit);
        unit = new QComboBox(gbResetTo);
        unit->addItems({QStringLiteral("KB"), QStringLiteral("MB"), QStringLiteral("GB")});
        unit->setCurrentIndex(kUnitMB);
        grid->addWidget(label, row, 0);
        grid->addWidget(edit, row, 1);
        grid->addWidget(unit, row, 2);
        // Without an active adapter both fields stay disabled, and AmountOf then reads 0 whatever
        // they hold.
        edit->setEnabled(anyAdapterActive);
        unit->setEnabled(anyAdapterActive);
    };
    addRow(0, QStringLiteral("Received"), leBytesIn, cmbBytesUnitIn);
    addRow(1, QStringLiteral("Sent"), leBytesOut, cmbBytesUnitOut);
    grid->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(pnContent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(lbWarning);
    layout->addSpacing(kGapBelowWarning);
    layout->addWidget(gbResetTo);
}

uint64_t TfmResetInit::ReceivedBytes() const {
    return AmountOf(*leBytesIn, *cmbBytesUnitIn);
}

uint64_t TfmResetInit::SentBytes() const {
    return AmountOf(*leBytesOut, *cmbBytesUnitOut);
}

uint64_t TfmResetInit::AmountOf(const QLineEdit& edit, const QComboBox& unit) const {
    if (!edit.isEnabled())
        return 0;
    // VolumeMult is read at each call, so the kilo follows the current setting.
    return ResetAmountBytes(edit.text(), unit.currentIndex(),
                            TSettings::Instance().Hidden.VolumeMult);
}

std::optional<TUsageReportHooks::TResetAmounts> RunResetInit(QWidget* parent,
                                                             const QString& userCaption) {
    // The registry's count of active adapters decides whether the amounts can be entered.
    TfmResetInit dialog(userCaption, AdapterList().CountActive() > 0, parent);
    if (ExecDialog(dialog) != QDialog::Accepted)
        return std::nullopt;
    // Received first, then sent.
    return TUsageReportHooks::TResetAmounts{dialog.ReceivedBytes(), dialog.SentBytes()};
}
