#pragma once

#include "GUI.BaseDialog.h"

#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;

// Application password hashes as kept in UserPass:
// "pbkdf2-sha256$<iterations>$<salt, base64>$<digest, base64>", PBKDF2-HMAC-SHA256 over the
// password's UTF-8 text with a random 16-byte salt and a 32-byte digest.
constexpr int kPasswordIterations = 600000;

// A new salted hash of the password.
QString HashPassword(const QString& password, int iterations = kPasswordIterations);
// True when stored holds a hash in the form above.
bool IsPasswordHash(const QString& stored);
// True when typed is the password behind stored: a hash, or a plain password that an
// earlier version kept (any value that is not a hash).
bool PasswordMatches(const QString& stored, const QString& typed);

// The prompt window: the application icon above one masked edit.
class TfmPassPrompt : public TfmBaseDialog {
    Q_OBJECT
public:
    static constexpr int kIconHeight = 48;

    explicit TfmPassPrompt(QWidget* parent = nullptr);

    // Asks for one text with the prompt on the edit's label: the typed text when closed
    // with OK (empty included), nothing when cancelled.
    static std::optional<QString> Prompt(const QString& promptText);
    // Asks for a new password twice and stores its hash at once (an empty one clears the
    // protection). Raises what saving the settings raises.
    static void SetPassword();
    // Whether a guarded action may go on: true without a password, else only after the
    // right one was typed. A wrong one is reported; a cancelled prompt refuses silently.
    static bool CheckPassword();

    // Replaces the prompt window while set (tests and unattended runs): gets the prompt
    // text and answers as Prompt does.
    using TPromptHandler = std::function<std::optional<QString>(const QString& promptText)>;
    static void SetPromptHandlerForTesting(TPromptHandler handler);

    QWidget* pbPassword;
    QLabel* lbPassword;
    QLineEdit* lePassword;
};
