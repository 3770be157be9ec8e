#pragma once

#include "Core.Dialogs.h"
#include "GUI.UsageReport.h"
#include "UsageTestDB.h"

#include <QPointer>

#include <memory>

// The usage database with the report window, opened on first use, and its message boxes and
// file dialogs answered by a recording sink.
class UsageWindowTest : public UsageDBTest {
protected:
    void SetUp() override {
        UsageDBTest::SetUp();
        fSink = std::make_unique<TMessageSinkScope>(fMessages);
    }
    void TearDown() override {
        CloseWindow();
        fSink.reset();
        UsageDBTest::TearDown();
    }
    TfmUsageReport& Window() {
        if (!fWindow)
            fWindow = new TfmUsageReport();
        return *fWindow;
    }
    void CloseWindow() { delete fWindow.data(); }

    TRecordingMessageSink fMessages;
    std::unique_ptr<TMessageSinkScope> fSink;
    QPointer<TfmUsageReport> fWindow;
};
