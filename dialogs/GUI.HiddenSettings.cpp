/*
 * Edits the expert settings held in TSettings::Hidden as a two-column table: FormCreate adds one
 * row per THiddenRow value, in enum order, so a row number doubles as the enum value that
 * ValueText, HiddenRowChanged and the delegate's row check rely on. A row whose value differs from
 * HiddenDefaults is shown bold. TPickListDelegate gives boolean rows an editable "True"/"False"
 * combo and refuses custom range text that fails to parse. When the dialog closes, done commits
 * any open editor, and StoreValues parses every cell back into the live settings, falling back to
 * defaults for text that does not parse.
 */
#include "GUI.HiddenSettings.h"

#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "Core.ProcessTrack.h"
#include "Core.Settings.h"
#include "GUI.ModalButtonsFrame.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The parameter column is fixed at this width; the value column stretches. Together with
// kValueWidth they set the minimum content width.
constexpr int kParameterWidth = 250;
constexpr int kValueWidth = 231;
// The graph data period written by StoreValues is clamped into this range.
constexpr int kMinPeriod = 1;
constexpr int kMaxPeriod = 3600;
// Item data role that marks the value cell of a boolean row, read by the delegate to pick its
// editor.
constexpr int kPickListRole = Qt::UserRole + 1;

// Kept untranslated so the stored text and HiddenBoolean's comparison match in every language.
const QString kTrue = QStringLiteral("True");
const QString kFalse = QStringLiteral("False");

// Must list the rows in the order FormCreate adds them; reordering one without the other makes
// StoreValues read the wrong cell.
enum THiddenRow {
    hrSmoothGraph,
    hrMeanSamples,
    hrNumberOfDecimals,
    hrThousandSeparator,
    hrGraphDataFile,
    hrGraphDataPeriod,
    hrCustomRanges,
    hrOriginAxis,
};

// The defaults of the rows, as a fresh installation has them.
THidden HiddenDefaults() {
    // Fields not set here, such as the data file and the custom ranges, keep what THidden's own
    // construction gives them.
    THidden defaults;
    defaults.SmoothGraph = true;
    defaults.MeanSamples = 5;
    defaults.NumberOfDecimals = 0;
    defaults.ThousandSeparator = true;
    defaults.GraphDataPeriod = 1;
    defaults.OriginAxis = true;
    return defaults;
}

// "True" or "False", in every language.
QString BooleanText(bool value) {
    return value ? kTrue : kFalse;
}

// Boolean rows are edited with a pick list of "True" and "False"; other rows with a line.
class TPickListDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Cells without the pick-list role, which is every non-boolean value cell, get the base
    // class's line editor.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        if (!index.data(kPickListRole).toBool())
            return QStyledItemDelegate::createEditor(parent, option, index);
        auto* editor = new QComboBox(parent);
        // Editable, so any text can be typed as well as picked; HiddenBoolean later resolves such
        // text, e.g. "1" to true.
        editor->setEditable(true);
        editor->addItems({BooleanText(true), BooleanText(false)});
        return editor;
    }
    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        if (auto* combo = qobject_cast<QComboBox*>(editor))
            combo->setCurrentText(index.data().toString());
        else
            QStyledItemDelegate::setEditorData(editor, index);
    }
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override {
        // On refusal the model keeps its old text and the cell simply shows its previous value.
        if (index.row() == hrCustomRanges && !AcceptRanges(editor))
            return;
        if (auto* combo = qobject_cast<QComboBox*>(editor))
            model->setData(index, combo->currentText());
        else
            QStyledItemDelegate::setModelData(editor, model, index);
    }

private:
    // A range list that does not parse is shown as an error and refused.
    static bool AcceptRanges(QWidget* editor) {
        // A non-line editor is let through, since only text from a line editor is checked here.
        auto* line = qobject_cast<QLineEdit*>(editor);
        if (!line)
            return true;
        try {
            // The parsed result is discarded; the call is made only so that bad text raises
            // EVelquarError.
            CustomRanges().Parse(line->text(), true);
            return true;
        } catch (const EVelquarError& e) {
            ShowError(e.Message());
            return false;
        }
    }
};

} // namespace

// Names are matched first, case-insensitively, then any integer: "false" gives false, "7" true,
// "0" false, and "yes" gives defaultValue.
bool HiddenBoolean(const QString& text, bool defaultValue) {
    for (bool value : {true, false})
        if (text.compare(BooleanText(value), Qt::CaseInsensitive) == 0)
            return value;
    bool ok = false;
    const qlonglong number = text.toLongLong(&ok);
    return ok ? number != 0 : defaultValue;
}

int HiddenInteger(const QString& text, int defaultValue) {
    bool ok = false;
    // Surrounding spaces are dropped first, so " 12 " gives 12; "12.5" or an empty cell gives
    // defaultValue.
    const int value = text.trimmed().toInt(&ok);
    return ok ? value : defaultValue;
}

bool HiddenRowChanged(const THidden& hidden, int row) {
    // Compares each field with a fresh set of defaults; a row number outside the enum counts as
    // unchanged.
    const THidden d = HiddenDefaults();
    switch (row) {
    case hrSmoothGraph:
        return hidden.SmoothGraph != d.SmoothGraph;
    case hrMeanSamples:
        return hidden.MeanSamples != d.MeanSamples;
    case hrNumberOfDecimals:
        return hidden.NumberOfDecimals != d.NumberOfDecimals;
    case hrThousandSeparator:
        return hidden.ThousandSeparator != d.ThousandSeparator;
    case hrGraphDataFile:
        return hidden.GraphDataFile != d.GraphDataFile;
    case hrGraphDataPeriod:
        return hidden.GraphDataPeriod != d.GraphDataPeriod;
    case hrCustomRanges:
        return hidden.CustomRanges != d.CustomRanges;
    case hrOriginAxis:
        return hidden.OriginAxis != d.OriginAxis;
    default:
        return false;
    }
}

TfmHiddenSettings::TfmHiddenSettings(QWidget* parent) : TfmBaseDialog(parent) {
    setWindowTitle(QStringLiteral("Hidden Settings"));
    // Starts empty; FormCreate inserts the rows one at a time.
    veHiddenSettings = new QTableWidget(0, 2, pnContent);
    // Table cells are not reached by the window's translation, so they are translated here.
    veHiddenSettings->setHorizontalHeaderLabels({Language().Translate(QStringLiteral("Parameter")),
                                                 Language().Translate(QStringLiteral("Value"))});
    veHiddenSettings->verticalHeader()->hide();
    veHiddenSettings->setColumnWidth(0, kParameterWidth);
    veHiddenSettings->horizontalHeader()->setStretchLastSection(true);
    veHiddenSettings->setSelectionBehavior(QAbstractItemView::SelectRows);
    veHiddenSettings->setSelectionMode(QAbstractItemView::SingleSelection);
    // Any trigger opens an editor, so a single click on a value cell starts editing.
    veHiddenSettings->setEditTriggers(QAbstractItemView::AllEditTriggers);
    // Parented to the table, which therefore owns and deletes it.
    veHiddenSettings->setItemDelegate(new TPickListDelegate(veHiddenSettings));
    auto* layout = new QVBoxLayout(pnContent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(veHiddenSettings);
    // No button row: every way of closing keeps what the editor holds.
    fmModalControls->hide();
    // Both columns in view; the whole window is kHeight high.
    pnContent->setMinimumSize(kParameterWidth + kValueWidth + 4, kHeight - 2 * kBorderWidth);
    // Rows are filled only after the table is fully set up, so their fonts derive from the table's
    // font.
    FormCreate();
}

void TfmHiddenSettings::FormCreate() {
    // Each call passes the row's value and whether it differs from the default, which makes the
    // row bold.
    const THidden& h = TSettings::Instance().Hidden;
    AddBooleanRow(QStringLiteral("Smooth graph"), h.SmoothGraph,
                  HiddenRowChanged(h, hrSmoothGraph));
    AddRow(QStringLiteral("Mean samples"), QString::number(h.MeanSamples),
           HiddenRowChanged(h, hrMeanSamples));
    AddRow(QStringLiteral("Number of decimals"), QString::number(h.NumberOfDecimals),
           HiddenRowChanged(h, hrNumberOfDecimals));
    AddBooleanRow(QStringLiteral("Thousand separator"), h.ThousandSeparator,
                  HiddenRowChanged(h, hrThousandSeparator));
    AddRow(QStringLiteral("Graph data file"), h.GraphDataFile,
           HiddenRowChanged(h, hrGraphDataFile));
    AddRow(QStringLiteral("Graph data period"), QString::number(h.GraphDataPeriod),
           HiddenRowChanged(h, hrGraphDataPeriod));
    AddRow(QStringLiteral("Custom LAN ranges"), h.CustomRanges,
           HiddenRowChanged(h, hrCustomRanges));
    AddBooleanRow(QStringLiteral("Y-axis at graph origin"), h.OriginAxis,
                  HiddenRowChanged(h, hrOriginAxis));
}

void TfmHiddenSettings::AddRow(const QString& caption, const QString& value, bool changed) {
    const int row = veHiddenSettings->rowCount();
    veHiddenSettings->insertRow(row);
    // Only the caption is translated; the value stays as stored.
    auto* key = new QTableWidgetItem(Language().Translate(caption));
    // The caption column cannot be edited; only column 1 carries values.
    key->setFlags(key->flags() & ~Qt::ItemIsEditable);
    auto* item = new QTableWidgetItem(value);
    for (QTableWidgetItem* cell : {key, item}) {
        QFont font = veHiddenSettings->font();
        // Both cells of the row share the bold state, so a changed row stands out as a whole.
        font.setBold(changed);
        cell->setFont(font);
    }
    veHiddenSettings->setItem(row, 0, key);
    veHiddenSettings->setItem(row, 1, item);
}

void TfmHiddenSettings::AddBooleanRow(const QString& caption, bool value, bool changed) {
    AddRow(caption, BooleanText(value), changed);
    // The row just added is the last one, so its value cell is marked for the pick-list editor.
    veHiddenSettings->item(veHiddenSettings->rowCount() - 1, 1)->setData(kPickListRole, true);
}

QString TfmHiddenSettings::ValueText(int row) const {
    const QTableWidgetItem* item = veHiddenSettings->item(row, 1);
    // A missing cell reads as empty text, which the parsers turn into the default.
    return item ? item->text() : QString();
}

void TfmHiddenSettings::done(int result) {
    // Moving the current cell away commits an open editor.
    veHiddenSettings->setCurrentIndex({});
    // Values are stored before the base closes the dialog, for accept and reject alike.
    StoreValues();
    TfmBaseDialog::done(result);
}

void TfmHiddenSettings::StoreValues() {
    const THidden d = HiddenDefaults();
    TSettings::Instance().Modify([&](TSettingsValues& values) {
        THidden& h = values.Hidden;
        h.SmoothGraph = HiddenBoolean(ValueText(hrSmoothGraph), d.SmoothGraph);
        h.MeanSamples =
            static_cast<uint32_t>(HiddenInteger(ValueText(hrMeanSamples), int(d.MeanSamples)));
        h.NumberOfDecimals = HiddenInteger(ValueText(hrNumberOfDecimals), d.NumberOfDecimals);
        h.ThousandSeparator = HiddenBoolean(ValueText(hrThousandSeparator), d.ThousandSeparator);
        h.GraphDataFile = ValueText(hrGraphDataFile);
        // Unparsable text gives kMinPeriod, then the clamp bounds any number: "0" becomes 1 and
        // "5000" becomes 3600.
        h.GraphDataPeriod = std::clamp(HiddenInteger(ValueText(hrGraphDataPeriod), kMinPeriod),
                                       kMinPeriod, kMaxPeriod);
        // Stored as text; any text reaching here already passed the delegate's range parse when it
        // was edited.
        h.CustomRanges = ValueText(hrCustomRanges);
        h.OriginAxis = HiddenBoolean(ValueText(hrOriginAxis), d.OriginAxis);
    });
}
