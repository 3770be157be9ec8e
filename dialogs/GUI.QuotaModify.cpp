/*
 * Builds the Setup Quota form from four lists and two allowance edits, and moves a quota
 * definition between the form and a TQuota. LoadFrom selects list entries by the quota's
 * enumeration values, and StoreTo casts the selected indexes back. The hours list decides whether
 * the off-peak allowance is shown and how the first allowance is labelled.
 */
#include "GUI.QuotaModify.h"

#include "Core.Lang.h"
#include "Core.Quota.h"
#include "Core.Settings.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>

#include <algorithm>

namespace {

QString Tr(const char* text) {
    return Language().Translate(QLatin1String(text));
}

// currentIndex is -1 for an empty list or one with nothing selected; that case is stored as the
// first value.
int SelectedOrZero(const QComboBox& combo) {
    return std::max(combo.currentIndex(), 0);
}

} // namespace

uint32_t QuotaAllowanceOf(const QString& text) {
    bool ok = false;
    // "12" gives 12. "3000000000" fails toInt, and "-5" is not positive, so both give 0.
    const int32_t allowance = text.toInt(&ok);
    return ok && allowance > 0 ? uint32_t(allowance) : 0;
}

TfmQuotaModify::TfmQuotaModify(QWidget* parent) : TfmBaseDialog(parent) {
    setWindowTitle(QStringLiteral("Setup Quota"));
    // Every list is parented to pnContent and filled in the order of the quota's enumeration
    // values.
    const auto newCombo = [this](const QStringList& items) {
        auto* combo = new QComboBox(pnContent);
        combo->addItems(items);
        return combo;
    };
    cmbQuotaKind = newCombo({QStringLiteral("Daily"), QStringLiteral("Weekly"),
                             QStringLiteral("Monthly"), QStringLiteral("Last %d hours")});
    cmbQuotaHours = newCombo({QStringLiteral("Flat rate"), QStringLiteral("On/Off-peak")});
    cmbQuotaTraffic = newCombo({QStringLiteral("Total"), QStringLiteral("Downloads only"),
                                QStringLiteral("Uploads only")});
    cmbAllowanceUnit = newCombo({QStringLiteral("MB"), QStringLiteral("GB"), QStringLiteral("TB")});
    const auto newAllowance = [this](const QString& caption, QLabel*& label, QLineEdit*& edit) {
        label = new QLabel(caption, pnContent);
        edit = new QLineEdit(pnContent);
        // Allowances are unsigned: no minus sign.
        edit->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
        label->setBuddy(edit);
    };
    newAllowance(QStringLiteral("Peak allowance"), lbOnPeakAllowance, leOnPeakAllowance);
    newAllowance(QStringLiteral("Off-peak allowance"), lbOffPeakAllowance, leOffPeakAllowance);

    auto* layout = new QFormLayout(pnContent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addRow(QStringLiteral("Quota type"), cmbQuotaKind);
    layout->addRow(QStringLiteral("Hours"), cmbQuotaHours);
    layout->addRow(QStringLiteral("Traffic"), cmbQuotaTraffic);
    layout->addRow(QStringLiteral("Volume unit"), cmbAllowanceUnit);
    layout->addRow(lbOnPeakAllowance, leOnPeakAllowance);
    layout->addRow(lbOffPeakAllowance, leOffPeakAllowance);

    // The "Last %d hours" entry, at index qkLastHours, gets the configured window length: with 24
    // hours it reads "Last 24 hours".
    cmbQuotaKind->setItemText(
        qkLastHours,
        Language().TranslateFormat(QStringLiteral("Last %d hours"),
                                   {QString::number(TSettings::Instance().SlidingWindowHours)}));
    connect(cmbQuotaHours, &QComboBox::currentIndexChanged, this,
            [this] { cmbQuotaHoursChange(); });
    // The list was filled before the connection was made, so no change signal reached the handler.
    // This first call sets the labels and visibility for Flat rate.
    cmbQuotaHoursChange();
}

void TfmQuotaModify::LoadFrom(const TQuota& quota) {
    cmbQuotaKind->setCurrentIndex(quota.Kind());
    cmbQuotaHours->setCurrentIndex(quota.Hours());
    // Called directly as well, because setCurrentIndex emits no change when the index stays the
    // same.
    cmbQuotaHoursChange();
    cmbQuotaTraffic->setCurrentIndex(quota.Traffic());
    cmbAllowanceUnit->setCurrentIndex(quota.QuotaUnit());
    leOnPeakAllowance->setText(QString::number(quota.OnPeakAllowance()));
    leOffPeakAllowance->setText(QString::number(quota.OffPeakAllowance()));
}

void TfmQuotaModify::StoreTo(TQuota& quota) const {
    quota.SetKind(TQuotaKind(SelectedOrZero(*cmbQuotaKind)));
    // Any index other than on/off-peak, including -1, is stored as flat rate.
    quota.SetHours(cmbQuotaHours->currentIndex() == qhOnOffPeak ? qhOnOffPeak : qhFlatRate);
    quota.SetTraffic(TQuotaTraffic(SelectedOrZero(*cmbQuotaTraffic)));
    quota.SetQuotaUnit(TQuotaUnit(SelectedOrZero(*cmbAllowanceUnit)));
    // The off-peak allowance is stored even when its edit is hidden for a flat rate.
    quota.SetOffPeakAllowance(QuotaAllowanceOf(leOffPeakAllowance->text()));
    quota.SetOnPeakAllowance(QuotaAllowanceOf(leOnPeakAllowance->text()));
}

void TfmQuotaModify::cmbQuotaHoursChange() {
    const bool split = cmbQuotaHours->currentIndex() == qhOnOffPeak;
    lbOffPeakAllowance->setVisible(split);
    leOffPeakAllowance->setVisible(split);
    // With a single allowance, its label drops the word Peak.
    lbOnPeakAllowance->setText(split ? Tr("Peak allowance") : Tr("Allowance"));
}
