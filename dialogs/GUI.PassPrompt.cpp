/*
 * Stores the application password as a salted PBKDF2-HMAC-SHA256 hash and asks for it through a
 * small modal prompt. HashPassword draws a random salt and joins the scheme, iteration count, salt
 * and digest with "$". ParseHash splits such a string back and rejects any malformed part, and
 * PasswordMatches rehashes the typed text with the stored salt and count. A stored value that does
 * not parse is compared as plain text, and CheckPassword replaces such a value with a hash once it
 * has matched. Prompt goes through the test handler when one is set; otherwise it shows the window
 * modally.
 */
#include "GUI.PassPrompt.h"

#include "Core.Common.h"
#include "Core.Dialogs.h"
#include "Core.Lang.h"
#include "Core.Settings.h"
#include "GUI.FormHooks.h"
#include "GUI.ModalButtonsFrame.h"
#include "GUI.SVGPaintBox.h"

#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

const QString kHashScheme = QStringLiteral("pbkdf2-sha256");
constexpr int kSaltBytes = 16;
constexpr int kDigestBytes = 32;
// Bounds on a stored iteration count, so that a damaged value cannot stall the prompt.
constexpr int kMaxIterations = 10000000;

// A function-local static, so the handler exists on first use; while it is empty, Prompt shows the
// real window.
TfmPassPrompt::TPromptHandler& PromptHandler() {
    static TfmPassPrompt::TPromptHandler handler;
    return handler;
}

QString Tr(const char* text) {
    return Language().Translate(QLatin1String(text));
}

// The digest is always kDigestBytes long; if the OpenSSL call fails, this throws instead of
// returning the uninitialized buffer.
QByteArray Pbkdf2(const QString& password, const QByteArray& salt, int iterations) {
    const QByteArray text = password.toUtf8();
    QByteArray digest(kDigestBytes, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(text.constData(), int(text.size()),
                          reinterpret_cast<const unsigned char*>(salt.constData()),
                          int(salt.size()), iterations, EVP_sha256(), int(digest.size()),
                          reinterpret_cast<unsigned char*>(digest.data())) != 1)
        throw EVelquarError(QStringLiteral("The password could not be hashed"));
    return digest;
}

struct TStoredHash {
    int Iterations = 0;
    QByteArray Salt;
    QByteArray Digest;
};

// Example: "pbkdf2-sha256$600000$<salt>$<digest>" splits into four parts. Any of these gives
// nullopt, so the value is treated as a plain password: another scheme, a non-numeric count, a
// count outside 1..kMaxIterations, undecodable base64, an empty salt, or a digest that is not
// exactly 32 bytes.
std::optional<TStoredHash> ParseHash(const QString& stored) {
    const QStringList parts = stored.split(QLatin1Char('$'));
    if (parts.size() != 4 || parts[0] != kHashScheme)
        return std::nullopt;
    bool ok = false;
    TStoredHash hash;
    hash.Iterations = parts[1].toInt(&ok);
    const auto decode = [](const QString& text) {
        return QByteArray::fromBase64Encoding(text.toLatin1(),
                                              QByteArray::AbortOnBase64DecodingErrors);
    };
    const auto salt = decode(parts[2]);
    const auto digest = decode(parts[3]);
    if (!ok || hash.Iterations < 1 || hash.Iterations > kMaxIterations || !salt ||
        salt.decoded.isEmpty() || !digest || digest.decoded.size() != kDigestBytes)
        return std::nullopt;
    hash.Salt = salt.decoded;
    hash.Digest = digest.decoded;
    return hash;
}

// Sizes are compared first because CRYPTO_memcmp needs equal lengths; its running time does not
// depend on where the bytes differ.
bool SameBytes(const QByteArray& a, const QByteArray& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), a.size()) == 0;
}

// Saves straight after modifying, so the new value is written when this returns; an exception from
// Save propagates to the caller.
void StorePassword(const QString& stored) {
    TSettings::Instance().Modify([&](TSettingsValues& values) { values.UserPass = stored; });
    TSettings::Instance().Save();
}

} // namespace

// Each call draws a fresh salt, so the same password gives a different string every time; a
// failing RAND_bytes throws.
QString HashPassword(const QString& password, int iterations) {
    QByteArray salt(kSaltBytes, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), int(salt.size())) != 1)
        throw EVelquarError(QStringLiteral("No random salt for the password"));
    return QStringList{kHashScheme, QString::number(iterations),
                       QString::fromLatin1(salt.toBase64()),
                       QString::fromLatin1(Pbkdf2(password, salt, iterations).toBase64())}
        .join(QLatin1Char('$'));
}

bool IsPasswordHash(const QString& stored) {
    return ParseHash(stored).has_value();
}

bool PasswordMatches(const QString& stored, const QString& typed) {
    if (const std::optional<TStoredHash> hash = ParseHash(stored))
        return SameBytes(Pbkdf2(typed, hash->Salt, hash->Iterations), hash->Digest);
    // Fallback for a stored value that is not a hash: a plain comparison of the two UTF-8 byte
    // strings.
    return SameBytes(stored.toUtf8(), typed.toUtf8());
}

TfmPassPrompt::TfmPassPrompt(QWidget* parent) : TfmBaseDialog(parent) {
    setWindowTitle(QStringLiteral("Password input"));
    pbPassword = new TSVGPaintBox(QStringLiteral("MAIN_ICON"), THorzAlign::Left, TVertAlign::Center,
                                  pnContent);
    pbPassword->setFixedHeight(kIconHeight);
    lbPassword = new QLabel(QStringLiteral("Please enter the password"), pnContent);
    lePassword = new QLineEdit(pnContent);
    lePassword->setEchoMode(QLineEdit::Password);
    lbPassword->setBuddy(lePassword);

    auto* layout = new QVBoxLayout(pnContent);
    layout->setContentsMargins(0, 0, 0, 0);
    // As high as the icon, the label and the edit: no empty band between them.
    layout->addWidget(pbPassword);
    layout->addWidget(lbPassword);
    layout->addWidget(lePassword);
    lePassword->setFocus();
}

std::optional<QString> TfmPassPrompt::Prompt(const QString& promptText) {
    if (PromptHandler())
        return PromptHandler()(promptText);
    TfmPassPrompt prompt;
    prompt.lbPassword->setText(promptText);
    // Fits the window to the new label text before centering, so the centered size is the final
    // one.
    prompt.adjustSize();
    CentreOnScreen(prompt);
    // Only OK yields a value; an empty text still counts as an answer.
    if (ExecDialog(prompt) != QDialog::Accepted)
        return std::nullopt;
    return prompt.lePassword->text();
}

void TfmPassPrompt::SetPassword() {
    const std::optional<QString> first = Prompt(Tr("Enter a password to set"));
    if (!first)
        return;
    const std::optional<QString> second = Prompt(Tr("Confirm the password"));
    if (!second)
        return;
    if (*first != *second) {
        ShowError(Tr("The passwords do not match!"));
        return;
    }
    // An empty password stores an empty string, which CheckPassword reads as no protection; the
    // notice is shown only when a password was actually set.
    StorePassword(first->isEmpty() ? QString() : HashPassword(*first));
    if (!first->isEmpty())
        ShowInfo(Tr("You have password-protected the application. This password will be "
                    "required to access the settings, reset usage data and quit the "
                    "application."));
}

bool TfmPassPrompt::CheckPassword() {
    const QString stored = TSettings::Instance().UserPass;
    if (stored.isEmpty())
        return true;
    const std::optional<QString> typed = Prompt(Tr("Please enter the password"));
    if (!typed)
        return false;
    if (!PasswordMatches(stored, *typed)) {
        ShowError(Tr("The password is incorrect"));
        return false;
    }
    // A plain password that matched is replaced by its hash, so later checks go through PBKDF2.
    if (!IsPasswordHash(stored))
        StorePassword(HashPassword(*typed));
    return true;
}

void TfmPassPrompt::SetPromptHandlerForTesting(TPromptHandler handler) {
    PromptHandler() = std::move(handler);
}
