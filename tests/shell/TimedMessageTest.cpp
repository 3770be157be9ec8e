/*
 * Exercises the plain countdown notice: what ShowTimedMessage puts on screen, how each CountDown
 * call updates the label and closes the window at zero, and that its one-second timer does the
 * same without help. It also checks that only one notice is open at a time, and that a window
 * already closed but not yet deleted no longer counts. The fixture closes and frees any notice a
 * test leaves, because the one-at-a-time rule would otherwise carry over into the next test.
 */
#include "DeferredDelete.h"
#include "GUI.TimedMessage.h"

#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Closes whatever window a test leaves open.
class TimedMessage : public ::testing::Test {
protected:
    ~TimedMessage() override {
        // Closing alone leaves the windows pending deletion; DeleteClosedWindows frees them.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<TfmTimedMessage*>(widget))
                widget->close();
        DeleteClosedWindows();
    }
};

TEST_F(TimedMessage, ShowsTheTextOnTopWithTheFullCountdown) {
    QPointer window = ShowTimedMessage<TfmTimedMessage>(60, "▲ 1 KB\t▼ <b>2 KB</b>");
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Notification") << "the window system adds the name";
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    // The text is set as plain text, so the tab and the <b> markup appear literally.
    EXPECT_EQ(window->lbInfo->text(), "▲ 1 KB\t▼ <b>2 KB</b>");
    EXPECT_EQ(window->lbInfo->textFormat(), Qt::PlainText);
    // The countdown label and Remaining start at the full count given to ShowTimedMessage.
    EXPECT_EQ(window->lbCountDown->text(), "60 s");
    EXPECT_EQ(window->Remaining, 60);
    EXPECT_TRUE(window->tmCountdown->isActive());
    EXPECT_EQ(window->tmCountdown->interval(), 1000);
}

TEST_F(TimedMessage, CountsDownToZeroAndFreesItself) {
    QPointer window = ShowTimedMessage<TfmTimedMessage>(60, "text");
    ASSERT_TRUE(window);
    // 59 ticks leave "1 s" with the window still visible; the 60th tick closes it, and deferred
    // deletion nulls the QPointer.
    for (int i = 0; i < 59; ++i)
        window->CountDown();
    EXPECT_EQ(window->lbCountDown->text(), "1 s");
    EXPECT_TRUE(window->isVisible());
    window->CountDown();
    DeleteClosedWindows();
    EXPECT_FALSE(window);
}

TEST_F(TimedMessage, ItsTimerClosesIt) {
    QPointer window = ShowTimedMessage<TfmTimedMessage>(1, "text");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->lbCountDown->text(), "1 s");
    // With a count of 1, the real timer closes the window after about a second; the wait allows up
    // to five.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 5000));
}

TEST_F(TimedMessage, ASecondNoticeIsDroppedWhileOneIsOpen) {
    QPointer first = ShowTimedMessage<TfmTimedMessage>(60, "first");
    ASSERT_TRUE(first);
    // The refused second call also leaves the first window's text unchanged.
    EXPECT_EQ(ShowTimedMessage<TfmTimedMessage>(60, "second"), nullptr);
    EXPECT_EQ(first->lbInfo->text(), "first");

    first->close();
    DeleteClosedWindows();
    EXPECT_FALSE(first);
    // Once the first window is deleted, a new notice is accepted again.
    TfmTimedMessage* third = ShowTimedMessage<TfmTimedMessage>(60, "third");
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->lbInfo->text(), "third");
}

TEST_F(TimedMessage, AClosedWindowAwaitingDeletionDoesNotBlockTheNext) {
    TfmTimedMessage* first = ShowTimedMessage<TfmTimedMessage>(60, "first");
    ASSERT_NE(first, nullptr);
    first->close();
    // Closed but not yet deleted, the first window no longer blocks the second.
    EXPECT_NE(ShowTimedMessage<TfmTimedMessage>(60, "second"), nullptr);
}

} // namespace
