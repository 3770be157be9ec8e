/*
 * Builds the first-run welcome window and works out why per-application monitoring may be
 * unavailable. The constructor lays out a fixed-size column: the language list, the mode radio
 * buttons, a picture and a Continue button. On its first non-spontaneous show, FitEveryLanguage
 * translates the window into every language to size it for the widest. cmbLangChange then applies
 * the proposed language before the window is centred. Each later choice in the list switches the
 * global language, lets the owner retranslate through OnLanguageChange, and moves the window so
 * its centre stays put. Closing emits Closed, after which the window deletes itself.
 */
#include "GUI.Welcome.h"

#include "Core.Lang.h"
#include "Core.ProcessTrack.h"
#include "GUI.FormHooks.h"
#include "GUI.SVGPaintBox.h"
#include "OSUtil.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// Two-letter language codes of LANG and the language each proposes.
constexpr std::pair<const char*, const char*> kLanguageCodes[] = {
    {"ru", "Russian"},    {"nl", "Dutch"},    {"de", "German"},    {"fr", "French"},
    {"cs", "Czech"},      {"ja", "Japanese"}, {"no", "Norwegian"}, {"it", "Italian"},
    {"es", "Spanish"},    {"pl", "Polish"},   {"sv", "Swedish"},   {"da", "Danish"},
    {"pt", "Portuguese"}, {"ko", "Korean"},   {"fi", "Finnish"},
};

// The margin on every side of the column, in pixels; the constructor's strut subtracts it twice
// from kWindowWidth, so the window starts 440 pixels wide including the margins.
constexpr int kBorderWidth = 15;
constexpr int kWindowWidth = 440;
// Room on both sides of the button's text, in text heights.
constexpr int kButtonPadding = 2;

// The process lacks the group velquar, which alone may run the installed capture helper, while
// the machine has that group.
bool OutsideCaptureGroup() {
    // No hint is needed when the machine has no such group, when running as root, or when the
    // group is already the effective primary group.
    const group* entry = getgrnam("velquar");
    if (!entry || geteuid() == 0 || getegid() == entry->gr_gid)
        return false;
    // getgroups(0, nullptr) gives the count of supplementary groups, and a failing -1 is clamped
    // to an empty list; the second call may fill fewer entries or fail, so the vector is trimmed
    // to what was actually filled.
    std::vector<gid_t> groups(std::max(getgroups(0, nullptr), 0));
    const int count = getgroups(int(groups.size()), groups.data());
    groups.resize(std::max(count, 0));
    return std::find(groups.begin(), groups.end(), entry->gr_gid) == groups.end();
}

} // namespace

QString ApplicationsUnavailableReason() {
    // The group check runs only where the capture helper is installed; elsewhere outsideGroup is
    // false and the capture's own refusal is returned unchanged.
    const bool outsideGroup = TProcessCollector::HelperInstalled() && OutsideCaptureGroup();
    return ApplicationsUnavailableReason(TProcessCollector::UnsupportedReason(), outsideGroup,
                                         TOSUtil::Instance().UserName());
}

QString ApplicationsUnavailableReason(const QString& captureRefusal, bool outsideGroup,
                                      const QString& userName) {
    // The group hint replaces the refusal only when capture is refused and the user is outside the
    // group; an empty refusal stays empty even then, so the option stays enabled.
    if (captureRefusal.isEmpty() || !outsideGroup)
        return captureRefusal;
    // FormatText puts userName in place of %s in the translated sentence, so the command shown is
    // the one for this login.
    return FormatText(Language().Translate(QStringLiteral(
                          "Only the members of the group velquar can monitor applications: add "
                          "yourself to the group velquar (as root: adduser %s velquar), then "
                          "log in again.")),
                      {userName});
}

// The texts are given in English here and are translated on the first show, through
// FitEveryLanguage and cmbLangChange.
TfmWelcome::TfmWelcome(const QString& unavailable, QWidget* parent) : QWidget(parent, Qt::Dialog) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Velquar"));

    lblLang = new QLabel(QStringLiteral("Language"), this);
    cmbLang = new QComboBox(this);
    cmbLang->setMaxVisibleItems(20);
    // Each item's data is its language name: SelectedLanguage reads it back, and the
    // DetectLanguage result is looked up by it with findData.
    for (const QString& name : Language().GetLanguageNames())
        cmbLang->addItem(name, name);
    lblLang->setBuddy(cmbLang);
    lblFinish = new QLabel(QStringLiteral("Once you close this window, Velquar will start and will "
                                          "be available through the icon in the notification "
                                          "area."),
                           this);
    lblFinish->setWordWrap(true);
    rgMode = new QGroupBox(QStringLiteral("Mode"), this);
    rbAdapters = new QRadioButton(
        QStringLiteral("Monitor a network adapter on this computer or a remote router."), rgMode);
    rbApplications = new QRadioButton(
        QStringLiteral("Monitor application Internet usage while excluding local network "
                       "traffic."),
        rgMode);
    rbAdapters->setChecked(true);
    // An empty reason hides the label and enables the option; a non-empty one shows the label,
    // disables the option and repeats the reason as its tooltip.
    lblApplications = new QLabel(unavailable, rgMode);
    // Plain text, so a reason containing characters such as < or & is shown as written rather than
    // read as markup.
    lblApplications->setTextFormat(Qt::PlainText);
    lblApplications->setWordWrap(true);
    lblApplications->setVisible(!unavailable.isEmpty());
    rbApplications->setEnabled(unavailable.isEmpty());
    rbApplications->setToolTip(unavailable);
    auto* modeLayout = new QVBoxLayout(rgMode);
    modeLayout->addWidget(rbAdapters);
    modeLayout->addWidget(rbApplications);
    modeLayout->addWidget(lblApplications);
    pbTray = new TSVGPaintBox(QStringLiteral("WELCOME_WINDOWS"), THorzAlign::Left,
                              TVertAlign::Bottom, this);
    pbTray->setMinimumHeight(160);
    btFinish = new QPushButton(QStringLiteral("Continue"), this);
    btFinish->setDefault(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kBorderWidth, kBorderWidth, kBorderWidth, kBorderWidth);
    layout->addWidget(lblLang);
    layout->addWidget(cmbLang);
    layout->addWidget(lblFinish);
    layout->addWidget(rgMode);
    // Stretch 1 gives the picture any extra height, so the button stays at the bottom.
    layout->addWidget(pbTray, 1);
    layout->addWidget(btFinish, 0, Qt::AlignRight);
    // A dialog border: the window is as large as its contents, and the user cannot resize it.
    layout->addStrut(kWindowWidth - 2 * kBorderWidth);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // If the detected name is not among the items, findData returns -1 and no item is current, so
    // SelectedLanguage gives an empty string.
    cmbLang->setCurrentIndex(cmbLang->findData(DetectLanguage()));
    // Connected only after the initial index is set, so choosing the proposed language does not
    // run cmbLangChange before the window exists on screen.
    connect(cmbLang, &QComboBox::currentIndexChanged, this, [this] { cmbLangChange(); });
    connect(btFinish, &QPushButton::clicked, this, &QWidget::close);
}

QString TfmWelcome::DetectLanguage() {
    return DetectLanguage(qEnvironmentVariable("LANG"));
}

// Only the first two letters count, case-insensitively: LANG=DE_de gives German. For Chinese,
// characters 3 to 6 decide the script: zh_Hant_TW gives Traditional, while zh_TW.UTF-8 yields
// "TW.U" and so Simplified. Unlisted or empty values fall back to English.
QString TfmWelcome::DetectLanguage(const QString& lang) {
    const QString letters = lang.left(2).toLower();
    if (letters == QLatin1String("zh"))
        return lang.mid(3, 4).compare(QLatin1String("Hant"), Qt::CaseInsensitive) == 0
                   ? QStringLiteral("Chinese (Traditional)")
                   : QStringLiteral("Chinese (Simplified)");
    for (const auto& [code, language] : kLanguageCodes)
        if (letters == QLatin1String(code))
            return QString::fromLatin1(language);
    return QStringLiteral("English");
}

QString TfmWelcome::SelectedLanguage() const {
    return cmbLang->currentData().toString();
}

// wmNone results only when neither radio button is checked.
TfmWelcome::TMode TfmWelcome::SelectedMode() const {
    if (rbAdapters->isChecked())
        return wmAdapters;
    return rbApplications->isChecked() ? wmApplications : wmNone;
}

void TfmWelcome::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous show coming from the window system repeats none of the fitting, translating
    // and centring.
    if (!event->spontaneous()) {
        FitEveryLanguage();
        // Translated first, so that the window takes the size of the proposed language before
        // it is centred and mapped; a later resize would move it off centre.
        cmbLangChange();
        // Activating the layout makes the window take its final size now, so CentreOnScreen works
        // with the real geometry.
        if (QLayout* column = layout())
            column->activate();
        CentreOnScreen(*this);
        cmbLang->setFocus();
    }
}

void TfmWelcome::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Keypad Enter carries KeypadModifier, which is masked out so it counts as plain Return; Enter
    // with Shift, Ctrl or Alt goes to the default handling.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (enter && modifiers == Qt::NoModifier) {
        btFinish->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Switches the global language to each listed one in turn, retranslating and measuring the window,
// then restores the language active on entry. OnLanguageChange is not called while this runs.
void TfmWelcome::FitEveryLanguage() {
    const QString current = Language().LanguageName();
    int width = 0, button = 0;
    for (const QString& name : Language().GetLanguageNames()) {
        Language().SetLanguage(name);
        TranslateControls(*this);
        // Without invalidating, totalSizeHint could return the size cached for the previous
        // language's texts.
        layout()->invalidate();
        width = std::max(width, layout()->totalSizeHint().width());
        button = std::max(button, btFinish->fontMetrics().horizontalAdvance(btFinish->text()));
    }
    Language().SetLanguage(current);
    TranslateControls(*this);
    // Example: with a longest caption 80 pixels wide and a font 15 pixels high, the minimum
    // becomes 80 + 2 * 15 = 110 pixels.
    btFinish->setMinimumWidth(button + kButtonPadding * btFinish->fontMetrics().height());
    auto* column = static_cast<QVBoxLayout*>(layout());
    const QMargins margins = column->contentsMargins();
    // The strut is a content width, so the margins that totalSizeHint includes are taken off;
    // taking the larger of the widest language and the current hint never makes the column
    // narrower.
    column->addStrut(std::max(width, column->totalSizeHint().width()) - margins.left() -
                     margins.right());
}

void TfmWelcome::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // Emitted while the close is being handled, before WA_DeleteOnClose frees the window, so
    // receivers can still read the chosen language and mode.
    Q_EMIT Closed(*this);
}

void TfmWelcome::cmbLangChange() {
    // The centre is taken before any text changes, so the window can be moved back onto it once
    // the layout has grown or shrunk.
    const QPoint centre = frameGeometry().center();
    SetFirstShowMarker(*this, fsTranslateAgain);
    Language().SetLanguage(SelectedLanguage());
    if (OnLanguageChange)
        OnLanguageChange(*this);
    // The tooltip copies the label after the hook has translated it.
    rbApplications->setToolTip(lblApplications->text());
    // A hidden window has no placement to keep; showEvent centres it itself after this call.
    if (!isVisible())
        return;
    // Grown for the longer texts of a language equally to both sides, not to the right only.
    if (QLayout* column = layout())
        column->activate();
    // Example: if growing by 80 pixels to the right moved the frame centre from x 500 to 540, the
    // window moves 40 pixels left, so it grew by 40 on each side.
    move(pos() + centre - frameGeometry().center());
}
