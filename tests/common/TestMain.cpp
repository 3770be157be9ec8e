#include <QApplication>
#include <gtest/gtest.h>

namespace {

// The exit code CTest takes as "skipped" (SKIP_RETURN_CODE): a run whose every test skipped.
constexpr int kAllSkipped = 77;

int ExitCode(int result) {
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    const bool allSkipped =
        result == 0 && unit.skipped_test_count() > 0 && unit.successful_test_count() == 0;
    return allSkipped ? kAllSkipped : result;
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// A report of UndefinedBehaviorSanitizer aborts the test, so that what a test leaves on the
// machine is removed by its fatal-signal clean-up (TestNamespaces.h): gcc's shared UBSan
// run-time ends the process without the death callback the AddressSanitizer one calls.
extern "C" const char* __ubsan_default_options() {
    return "abort_on_error=1";
}
#endif

// Every test executable runs inside one QApplication (offscreen under CTest), so widget,
// painting and event-loop tests need no set-up of their own.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return ExitCode(RUN_ALL_TESTS());
}
