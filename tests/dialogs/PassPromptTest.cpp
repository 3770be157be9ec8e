/*
 * Tests password hashing and the setting and checking of the application password through
 * TfmPassPrompt. PasswordTest puts the real settings database behind TSettings and installs a
 * prompt handler that records each prompt text and hands out the next queued answer. It also
 * records every message box in a sink, so a test sees what was asked, what was stored and what the
 * user was told. PromptWindow instead runs the real modal window and answers it from a zero-delay
 * timer that fires inside the window's modal loop.
 */
#include "Core.Dialogs.h"
#include "GUI.ModalButtonsFrame.h"
#include "GUI.PassPrompt.h"
#include "GUI.SettingsHooks.h"
#include "UsageTestDB.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

namespace {

// Keeps hashing quick in the tests; the count also appears in the hash text, so the first test
// expects "$1000$" in the prefix.
constexpr int kFewIterations = 1000;

// A real settings database, scripted answers for the prompt and the message boxes.
class PasswordTest : public UsageDBTest {
protected:
    void SetUp() override {
        UsageDBTest::SetUp();
        // A test that queues too few answers sees the extra prompts as cancels (std::nullopt), so
        // it never blocks waiting for input.
        TfmPassPrompt::SetPromptHandlerForTesting([this](const QString& prompt) {
            Prompts.append(prompt);
            return Answers.isEmpty() ? std::nullopt : Answers.takeFirst();
        });
    }
    void TearDown() override {
        // The handler captures this fixture, so it is cleared before the fixture is destroyed and
        // no later test can reach the dead lambda.
        TfmPassPrompt::SetPromptHandlerForTesting(nullptr);
        UsageDBTest::TearDown();
    }

    static void SetStored(const QString& stored) {
        TSettings::Instance().Modify([&](TSettingsValues& s) { s.UserPass = stored; });
    }
    static QString Stored() { return TSettings::Instance().UserPass; }
    // Reads the CONFIG row directly under the database lock, which shows that the value reached
    // the database and not only the in-memory settings; it gives an empty text when there is no
    // row.
    static QString SavedInDatabase() {
        TDBLock lock(DB());
        QString value;
        DB().WithStatement(
            QStringLiteral("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'UserPass'"), [&] {
                if (DB().Next())
                    value = DB().FieldAsString(0);
            });
        return value;
    }

    QStringList Prompts;
    QList<std::optional<QString>> Answers;
    // The sink is declared before the scope that refers to it, so it is built first and destroyed
    // last.
    TRecordingMessageSink Sink;
    TMessageSinkScope SinkScope{Sink};
};

// The hash starts with the algorithm and iteration count, and never contains the password text. It
// matches only the exact, case-sensitive text, and an empty text does not match.
TEST(PasswordHash, MatchesOnlyTheSameTextAndSaltsEveryHash) {
    const QString hash = HashPassword(QStringLiteral("Geheim ü"), kFewIterations);
    EXPECT_TRUE(hash.startsWith(QStringLiteral("pbkdf2-sha256$1000$")));
    EXPECT_TRUE(IsPasswordHash(hash));
    EXPECT_FALSE(hash.contains(QStringLiteral("Geheim")));
    EXPECT_TRUE(PasswordMatches(hash, QStringLiteral("Geheim ü")));
    EXPECT_FALSE(PasswordMatches(hash, QStringLiteral("geheim ü")));
    EXPECT_FALSE(PasswordMatches(hash, QString()));
    // Hashing the same text with the same count twice gives different results, which shows each
    // hash carries its own salt.
    EXPECT_NE(hash, HashPassword(QStringLiteral("Geheim ü"), kFewIterations));
}

TEST(PasswordHash, NewHashesUseTheFullIterationCount) {
    EXPECT_TRUE(
        HashPassword(QStringLiteral("x")).startsWith(QStringLiteral("pbkdf2-sha256$600000$")));
}

// Values that are not a well-formed hash are an earlier version's plain password.
TEST(PasswordHash, AnythingButAWellFormedHashIsAPlainPassword) {
    // with() copies the good hash's '$'-separated fields and replaces one, so each case below
    // breaks exactly one rule. The cases are an algorithm other than pbkdf2-sha256, a count of 0
    // or one far too large, a field 2 that is not base64 or is empty, a field 3 of "AAAA", and a
    // fifth field.
    const QString good = HashPassword(QStringLiteral("pw"), kFewIterations);
    const QStringList parts = good.split('$');
    const auto with = [&](int index, const QString& part) {
        QStringList changed = parts;
        changed[index] = part;
        return changed.join('$');
    };
    const QStringList plain = {
        QStringLiteral("hunter2"),
        with(0, QStringLiteral("pbkdf2-sha1")),
        with(1, QStringLiteral("0")),
        with(1, QStringLiteral("99999999999")),
        with(2, QStringLiteral("not*base64")),
        with(2, QString()),
        with(3, QStringLiteral("AAAA")),
        good + QStringLiteral("$extra"),
    };
    for (const QString& stored : plain) {
        SCOPED_TRACE(stored.toStdString());
        EXPECT_FALSE(IsPasswordHash(stored));
        // A value that is not a hash is compared as plain text, so it matches only itself, and the
        // real password "pw" no longer matches.
        EXPECT_TRUE(PasswordMatches(stored, stored));
        EXPECT_FALSE(PasswordMatches(stored, QStringLiteral("pw")));
    }
}

TEST_F(PasswordTest, SetPasswordStoresASaltedHashAndSavesIt) {
    // The first answer is the new password and the second its confirmation.
    Answers = {QStringLiteral("s3cret"), QStringLiteral("s3cret")};
    TfmPassPrompt::SetPassword();
    EXPECT_EQ(Prompts, (QStringList{"Enter a password to set", "Confirm the password"}));
    EXPECT_TRUE(IsPasswordHash(Stored()));
    EXPECT_TRUE(PasswordMatches(Stored(), QStringLiteral("s3cret")));
    EXPECT_EQ(SavedInDatabase(), Stored());
    // Success shows exactly one message, an information box.
    ASSERT_EQ(Sink.Messages.size(), 1);
    EXPECT_EQ(Sink.Messages[0].Kind, TMessageBoxKind::mbInfo);
    EXPECT_TRUE(Sink.Messages[0].Text.startsWith("You have password-protected the application."));
}

// Answers are queued in order for the prompt handler; Errors lists the message texts expected in
// order, with none for a cancel.
struct TSetPasswordCase {
    const char* Name;
    QList<std::optional<QString>> Answers;
    QStringList Errors;
};

// Lets googletest print a failing case by its name instead of its raw bytes.
void PrintTo(const TSetPasswordCase& c, std::ostream* os) {
    *os << c.Name;
}

class SetPasswordKeeps : public PasswordTest,
                         public testing::WithParamInterface<TSetPasswordCase> {};

// Every way out but two equal entries leaves the old password in force.
TEST_P(SetPasswordKeeps, TheOldPassword) {
    const QString old = HashPassword(QStringLiteral("old"), kFewIterations);
    SetStored(old);
    Answers = GetParam().Answers;
    TfmPassPrompt::SetPassword();
    EXPECT_EQ(Stored(), old);
    QStringList errors;
    for (const auto& message : Sink.Messages)
        errors.append(message.Text);
    EXPECT_EQ(errors, GetParam().Errors);
}

// A cancel at either prompt keeps the old password without a message. Entries that differ only in
// case count as different and show the mismatch error.
INSTANTIATE_TEST_SUITE_P(
    Password, SetPasswordKeeps,
    testing::Values(TSetPasswordCase{"CancelFirst", {std::nullopt}, {}},
                    TSetPasswordCase{
                        "CancelConfirmation", {QStringLiteral("new"), std::nullopt}, {}},
                    TSetPasswordCase{"DifferInCase",
                                     {QStringLiteral("Secret"), QStringLiteral("secret")},
                                     {QStringLiteral("The passwords do not match!")}}),
    [](const auto& test) { return std::string(test.param.Name); });

// Two empty entries remove the password without a message. No answers are left queued, so if
// CheckPassword asked, it would get a cancel and return false; its true result shows it did not
// ask.
TEST_F(PasswordTest, TwoEmptyEntriesClearTheProtectionSilently) {
    SetStored(HashPassword(QStringLiteral("old"), kFewIterations));
    Answers = {QString(), QString()};
    TfmPassPrompt::SetPassword();
    EXPECT_TRUE(Stored().isEmpty());
    EXPECT_TRUE(SavedInDatabase().isEmpty());
    EXPECT_TRUE(Sink.Messages.isEmpty());
    EXPECT_TRUE(TfmPassPrompt::CheckPassword());
}

// With no password stored, both checks pass and the prompt is never shown.
TEST_F(PasswordTest, WithoutPasswordActionsGoOnUnasked) {
    EXPECT_TRUE(TfmPassPrompt::CheckPassword());
    EXPECT_TRUE(PasswordAllowsAction()); // the main window without the hook
    EXPECT_TRUE(Prompts.isEmpty());
}

struct TCheckCase {
    const char* Name;
    std::optional<QString> Typed;
    bool Allowed;
    QStringList Messages;
};

void PrintTo(const TCheckCase& c, std::ostream* os) {
    *os << c.Name;
}

class CheckPassword : public PasswordTest, public testing::WithParamInterface<TCheckCase> {};

// Each case gives exactly one prompt, and no retry follows a wrong or empty entry.
TEST_P(CheckPassword, AllowsOnlyTheRightPassword) {
    SetStored(HashPassword(QStringLiteral("right"), kFewIterations));
    Answers = {GetParam().Typed};
    EXPECT_EQ(TfmPassPrompt::CheckPassword(), GetParam().Allowed);
    EXPECT_EQ(Prompts, QStringList{"Please enter the password"});
    QStringList messages;
    for (const auto& message : Sink.Messages)
        messages.append(message.Text);
    EXPECT_EQ(messages, GetParam().Messages);
}

// A wrong or empty entry is refused with a message. A cancel is refused without one.
INSTANTIATE_TEST_SUITE_P(
    Password, CheckPassword,
    testing::Values(
        TCheckCase{"Right", QStringLiteral("right"), true, {}},
        TCheckCase{
            "Wrong", QStringLiteral("Right"), false, {QStringLiteral("The password is incorrect")}},
        TCheckCase{"Empty", QString(), false, {QStringLiteral("The password is incorrect")}},
        TCheckCase{"Cancelled", std::nullopt, false, {}}),
    [](const auto& test) { return std::string(test.param.Name); });

// A right answer is not remembered: the second check prompts again, gets the queued cancel and
// fails.
TEST_F(PasswordTest, EachCheckAsksAgain) {
    SetStored(HashPassword(QStringLiteral("right"), kFewIterations));
    Answers = {QStringLiteral("right"), std::nullopt};
    EXPECT_TRUE(TfmPassPrompt::CheckPassword());
    EXPECT_FALSE(TfmPassPrompt::CheckPassword());
}

// The first check compares the plain text, then stores and saves its hash in place. The second
// check, given the second queued "legacy", then matches against that hash.
TEST_F(PasswordTest, APlainPasswordOfAnEarlierVersionIsReplacedByItsHash) {
    SetStored(QStringLiteral("legacy"));
    Answers = {QStringLiteral("legacy"), QStringLiteral("legacy")};
    EXPECT_TRUE(TfmPassPrompt::CheckPassword());
    EXPECT_TRUE(IsPasswordHash(Stored()));
    EXPECT_EQ(SavedInDatabase(), Stored());
    EXPECT_TRUE(TfmPassPrompt::CheckPassword());
}

// A failed check leaves the plain value untouched, so it is only rewritten after the right
// password is typed.
TEST_F(PasswordTest, APlainPasswordStaysWhenTheWrongOneIsTyped) {
    SetStored(QStringLiteral("legacy"));
    Answers = {QStringLiteral("Legacy")};
    EXPECT_FALSE(TfmPassPrompt::CheckPassword());
    EXPECT_EQ(Stored(), QStringLiteral("legacy"));
}

// The real window: answered from inside its modal loop.
class PromptWindow : public testing::Test {
protected:
    // Prompt blocks in its modal loop, so the zero-delay timer fires while the window is the
    // active modal widget. By-reference capture of answer therefore stays valid. ASSERT_NE only
    // leaves the lambda, and answer must close the window for Prompt to return.
    static std::optional<QString> Run(const std::function<void(TfmPassPrompt&)>& answer) {
        QTimer::singleShot(0, [&] {
            auto* prompt = qobject_cast<TfmPassPrompt*>(QApplication::activeModalWidget());
            ASSERT_NE(prompt, nullptr);
            EXPECT_EQ(prompt->lbPassword->text(), QStringLiteral("Your word"));
            EXPECT_EQ(prompt->lePassword->echoMode(), QLineEdit::Password);
            EXPECT_EQ(prompt->windowTitle(), QStringLiteral("Password input"));
            answer(*prompt);
        });
        return TfmPassPrompt::Prompt(QStringLiteral("Your word"));
    }
};

// Typing and pressing OK returns the typed text.
TEST_F(PromptWindow, OkGivesTheTypedText) {
    const auto typed = Run([](TfmPassPrompt& prompt) {
        prompt.lePassword->setText(QStringLiteral("typed"));
        prompt.fmModalControls->btOK->click();
    });
    EXPECT_EQ(typed, QStringLiteral("typed"));
}

// OK with an empty field gives an empty text rather than std::nullopt, so it differs from a
// cancel.
TEST_F(PromptWindow, OkWithNothingTypedGivesAnEmptyText) {
    const auto typed = Run([](TfmPassPrompt& prompt) { prompt.fmModalControls->btOK->click(); });
    ASSERT_TRUE(typed.has_value());
    EXPECT_TRUE(typed->isEmpty());
}

// Cancel discards what was typed and gives std::nullopt.
TEST_F(PromptWindow, CancelGivesNothing) {
    const auto typed = Run([](TfmPassPrompt& prompt) {
        prompt.lePassword->setText(QStringLiteral("typed"));
        prompt.fmModalControls->btCancel->click();
    });
    EXPECT_FALSE(typed.has_value());
}

} // namespace
