/*
 * A dialog that edits one automatic report through three combo boxes (delivery type, format,
 * frequency), a target field, a browse button and an e-mail settings button. A combo box's index
 * is used directly as the value of the matching report field. LoadReport selects the indexes and
 * StoreReport reads them back. UpdateTargetControls runs on every type change and after loading:
 * it enables browse only for file output and the settings button only for e-mail, and sets the
 * label and the placeholder. Validate requires a non-empty target.
 */
#include "GUI.AutoReports.Edit.h"

#include "Core.AutoReports.h"
#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "GUI.EmailSettings.h"
#include "GUI.FormHooks.h"

#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include <array>

namespace {

// Minimum width of the content panel, so that the three combo boxes fit side by side.
constexpr int kContentWidth = 450;

// File endings that choose a format in the save dialog, by format index (case-sensitive).
constexpr std::array<const char*, 5> kFormatEndings = {".htm", ".csv", ".txt", ".xml", ".json"};

QString Tr(const char* text) {
    return Language().Translate(QString::fromUtf8(text));
}

QComboBox* NewCombo(QWidget* parent, const QStringList& items) {
    auto* combo = new QComboBox(parent);
    combo->addItems(items);
    // The first item is selected, so a new dialog starts with a type, a format and a frequency.
    combo->setCurrentIndex(0);
    return combo;
}

template <class T> T IndexOr(const QComboBox& combo, T current) {
    // currentIndex is -1 when nothing is selected; in that case the field's current value is
    // returned unchanged.
    return combo.currentIndex() >= 0 ? static_cast<T>(combo.currentIndex()) : current;
}

void SelectInRange(QComboBox& combo, int index) {
    // Stored values outside the list are ignored. For example, a period of 7 with three entries
    // keeps whatever item is selected.
    if (index >= 0 && index < combo.count())
        combo.setCurrentIndex(index);
}

} // namespace

TfmAutoReportsEdit::TfmAutoReportsEdit(QWidget* parent) : TfmBaseDialog(parent) {
    setObjectName(QStringLiteral("fmAutoReportsEdit"));
    setWindowTitle(QStringLiteral("Add/Edit"));
    pnContent->setMinimumWidth(kContentWidth);
    auto* grid = new QGridLayout(pnContent);
    grid->setContentsMargins(0, 0, 0, 0);
    cmbReportType = NewCombo(
        pnContent, {QStringLiteral("E-mail"), QStringLiteral("File"), QStringLiteral("HTTP POST")});
    cmbReportFormat =
        NewCombo(pnContent, {QStringLiteral("HTML"), QStringLiteral("CSV"), QStringLiteral("TXT"),
                             QStringLiteral("XML"), QStringLiteral("JSON")});
    cmbReportFrequency = NewCombo(
        pnContent, {QStringLiteral("Daily"), QStringLiteral("Weekly"), QStringLiteral("Monthly")});
    const std::array<std::pair<const char*, QComboBox*>, 3> combos = {{
        {"Type", cmbReportType},
        {"Format", cmbReportFormat},
        {"Frequency", cmbReportFrequency},
    }};
    // Labels go in row 0 and combo boxes in row 1, one column per pair. The buddy link lets a
    // label's mnemonic move focus to its combo box.
    for (int i = 0; i < static_cast<int>(combos.size()); ++i) {
        auto* label = new QLabel(QString::fromUtf8(combos[i].first), pnContent);
        label->setBuddy(combos[i].second);
        grid->addWidget(label, 0, i);
        grid->addWidget(combos[i].second, 1, i);
    }
    leReportTarget = new QLineEdit(pnContent);
    lbReportTarget = new QLabel(pnContent);
    lbReportTarget->setBuddy(leReportTarget);
    sbBrowse = new QToolButton(pnContent);
    sbBrowse->setText(QStringLiteral("..."));
    auto* target = new QHBoxLayout;
    target->setSpacing(0);
    target->addWidget(leReportTarget, 1);
    target->addWidget(sbBrowse);
    // The target label and the target field each span all three columns.
    grid->addWidget(lbReportTarget, 2, 0, 1, 3);
    grid->addLayout(target, 3, 0, 1, 3);
    btEmailSettings = new QPushButton(QStringLiteral("E-mail Settings"), pnContent);
    grid->addWidget(btEmailSettings, 4, 0, Qt::AlignLeft);
    grid->setRowStretch(5, 1);
    // Row 4 is made twice the button's height, which leaves space below the settings button.
    grid->setRowMinimumHeight(4, btEmailSettings->sizeHint().height() * 2);

    connect(cmbReportType, &QComboBox::currentIndexChanged, this,
            [this] { Guarded([this] { UpdateTargetControls(); }); });
    connect(sbBrowse, &QToolButton::clicked, this,
            [this] { Guarded([this] { sbBrowseClick(); }); });
    connect(btEmailSettings, &QPushButton::clicked, this,
            [this] { Guarded([this] { btEmailSettingsClick(); }); });
    // Captions are translated now, so that the target loaded later is never taken for one.
    FormFirstShow(*this);
    // Sets the target row for the initial type, index 0.
    UpdateTargetControls();
}

void TfmAutoReportsEdit::LoadReport(const TAutoReport& report) {
    SelectInRange(*cmbReportType, report.FOutput);
    SelectInRange(*cmbReportFrequency, report.FPeriod);
    SelectInRange(*cmbReportFormat, report.FFormat);
    leReportTarget->setText(report.FTarget);
    // Runs again because selecting an unchanged type emits no change signal, while the target
    // label and placeholder still need updating.
    UpdateTargetControls();
}

void TfmAutoReportsEdit::StoreReport(TAutoReport& report) const {
    report.FOutput = IndexOr(*cmbReportType, report.FOutput);
    report.FTarget = leReportTarget->text();
    report.FPeriod = IndexOr(*cmbReportFrequency, report.FPeriod);
    report.FFormat = IndexOr(*cmbReportFormat, report.FFormat);
}

void TfmAutoReportsEdit::UpdateTargetControls() {
    const int type = cmbReportType->currentIndex();
    // Browse is enabled only for file output; E-mail Settings only for e-mail.
    sbBrowse->setEnabled(type == aoFile);
    btEmailSettings->setEnabled(type == aoEmail);
    // The target label takes the caption of the selected type.
    lbReportTarget->setText(cmbReportType->currentText());
    switch (type) {
    case aoEmail:
        leReportTarget->setPlaceholderText(QStringLiteral("name@example.com"));
        break;
    case aoFile:
        // The placeholder follows the selected format; with CSV selected it reads
        // home/example.csv. A later change of format alone does not update it.
        leReportTarget->setPlaceholderText(QDir::homePath() + QDir::separator() +
                                           QStringLiteral("example.") +
                                           cmbReportFormat->currentText().toLower());
        break;
    case aoHttpPost:
        leReportTarget->setPlaceholderText(QStringLiteral("https://example.com/reports"));
        break;
    default:
        leReportTarget->setPlaceholderText(QString());
    }
}

void TfmAutoReportsEdit::sbBrowseClick() {
    QString fileName = leReportTarget->text();
    // The filter alternates captions and patterns separated by '|'; only the first caption is
    // translated.
    const QString filter =
        Tr("Plain text") + QStringLiteral("|*.txt|CSV|*.csv|HTML|*.htm|XML|*.xml|JSON|*.json");
    if (!SelectFile(fileName, filter, QStringLiteral(".txt"), {}, {}, true))
        return;
    leReportTarget->setText(fileName);
    // The format follows the chosen file's ending, matched case-sensitively, so report.CSV leaves
    // the format unchanged.
    for (int format = 0; format < static_cast<int>(kFormatEndings.size()); ++format)
        if (fileName.endsWith(QLatin1String(kFormatEndings[format]), Qt::CaseSensitive))
            cmbReportFormat->setCurrentIndex(format);
}

void TfmAutoReportsEdit::btEmailSettingsClick() {
    QString address = leReportTarget->text();
    // The address goes in as it stands and is written back only when Execute returns true.
    if (TfmEmailSettings::Execute(address, this))
        leReportTarget->setText(address);
}

bool TfmAutoReportsEdit::Validate() {
    // The target is the only field that must be filled; the combo boxes always have a selection.
    return ValidateRequired({leReportTarget});
}
