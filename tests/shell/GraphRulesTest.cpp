/*
 * Checks the rules behind the traffic graph window without showing one: saving and loading its
 * bounds and options in an adapter's row of a usage database file, stepping the font scale and
 * opacity, placing a stored box on the desktop, and snapping a dragged box to nearby edges. The
 * storage tests share a fixture that opens a database in a temporary directory and inserts one
 * 'eth0' row, and Reopen lets a test read its values back from the file. Placement and snapping
 * are tables of named cases run through value-parameterized suites, and PrintTo gives each case's
 * name in failure output.
 */
#include "Core.DB.h"
#include "GUI.Graph.h"
#include "TestNames.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <climits>
#include <memory>

namespace {

// A usage database file with one adapter row that has never stored a graph.
class GraphStoreTest : public ::testing::Test {
protected:
    // Runs after every member is built, so the database is already open in the temporary directory
    // when the one adapter row is inserted.
    GraphStoreTest() {
        TDBLock lock(*db);
        db->ExecSQL(QStringLiteral("INSERT INTO ADAPTER (NAME, KIND, DESC, ACTIVE) VALUES "
                                   "('eth0', 0, 'Ethernet', 1)"));
    }
    // The integer in the first row of a query.
    int Count(const char* sql) {
        TDBLock lock(*db);
        // Starts at -1 so that a query returning no row can be told apart from a stored 0.
        int value = -1;
        db->WithStatement(QString::fromLatin1(sql), [&] {
            if (db->Next())
                value = db->FieldAsInteger(0);
        });
        return value;
    }
    void Reopen() {
        // The old database is destroyed before the new one opens the same file, so the two never
        // hold it at the same time.
        db.reset();
        db = std::make_unique<TVelquarDB>(dir.path());
    }

    QTemporaryDir dir;
    // Declared after dir because members are built in declaration order, so the directory exists
    // before the database is created in it.
    std::unique_ptr<TVelquarDB> db = std::make_unique<TVelquarDB>(dir.path());
    const QString eth0 = QStringLiteral("eth0");
};

// A row that has never been saved reads back as four zero bounds, a font scale of 1.0, and both
// flags off.
TEST_F(GraphStoreTest, NeverSavedGeometryIsUnset) {
    const TGraphBounds bounds = LoadGraphBounds(*db, eth0);
    EXPECT_FALSE(bounds.Left || bounds.Top || bounds.Width || bounds.Height);
    const TGraphOptions options = LoadGraphOptions(*db, eth0);
    EXPECT_EQ(options.FontScale, 1.0);
    EXPECT_FALSE(options.Pinned);
    EXPECT_FALSE(options.Locked);
}

// A negative left edge and a fractional scale both survive the trip through the file, and saving
// bounds and options leaves the row's GRAPH_DOCK column at 0.
TEST_F(GraphStoreTest, FieldsRoundTripThroughTheFile) {
    SaveGraphBounds(*db, eth0, QRect(-300, 40, 640, 200));
    SaveGraphOptions(*db, eth0, {2.6, true, true});
    Reopen();
    const TGraphBounds bounds = LoadGraphBounds(*db, eth0);
    EXPECT_EQ(bounds.Left, -300);
    EXPECT_EQ(bounds.Top, 40);
    EXPECT_EQ(bounds.Width, 640);
    EXPECT_EQ(bounds.Height, 200);
    const TGraphOptions options = LoadGraphOptions(*db, eth0);
    EXPECT_EQ(options.FontScale, 2.6);
    EXPECT_TRUE(options.Pinned);
    EXPECT_TRUE(options.Locked);
    EXPECT_EQ(Count("SELECT GRAPH_DOCK FROM ADAPTER WHERE NAME = 'eth0'"), 0);
}

// A second row is added only here, to show that saving for eth0 leaves wlan0 with its defaults.
TEST_F(GraphStoreTest, OptionsTouchOnlyTheirOwnRow) {
    {
        TDBLock lock(*db);
        db->ExecSQL(QStringLiteral("INSERT INTO ADAPTER (NAME, KIND, DESC, ACTIVE) VALUES "
                                   "('wlan0', 0, 'Wireless', 1)"));
    }
    SaveGraphOptions(*db, eth0, {3.0, true, false});
    SaveGraphBounds(*db, eth0, QRect(1, 2, 3, 4));
    EXPECT_EQ(LoadGraphOptions(*db, QStringLiteral("wlan0")).FontScale, 1.0);
    EXPECT_FALSE(LoadGraphBounds(*db, QStringLiteral("wlan0")).Left);
}

// Saving for a name that has no row inserts nothing: the table still holds only the fixture's row,
// and loading gives the defaults.
TEST_F(GraphStoreTest, MissingRowGivesDefaultsAndSavesNothing) {
    const QString ghost = QStringLiteral("ghost0");
    SaveGraphBounds(*db, ghost, QRect(1, 2, 3, 4));
    SaveGraphOptions(*db, ghost, {2.0, true, true});
    EXPECT_FALSE(LoadGraphBounds(*db, ghost).Width);
    EXPECT_EQ(LoadGraphOptions(*db, ghost).FontScale, 1.0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM ADAPTER"), 1);
}

TEST_F(GraphStoreTest, StoredFontScaleIsBroughtIntoRange) {
    const std::pair<const char*, double> cases[] = {
        {"9.75", 5.4}, {"0.05", 0.4}, {"-3", 0.4}, {"1.26", 1.3}, {"2.6", 2.6}};
    for (const auto& [stored, expected] : cases) {
        {
            TDBLock lock(*db);
            // There is no WHERE clause, but the fixture has only the eth0 row, so the raw value
            // goes straight into it without passing through SaveGraphOptions.
            db->ExecSQL(QStringLiteral("UPDATE ADAPTER SET GRAPH_FONT = %1").arg(stored));
        }
        // The cases show that loading clamps the scale to the range 0.4 to 5.4, even for a
        // negative value, and rounds it to one decimal: 1.26 becomes 1.3.
        EXPECT_EQ(LoadGraphOptions(*db, eth0).FontScale, expected) << stored;
    }
}

// A step is 0.2, as in 0.4 to 0.6 and 1.0 to 1.2. Sixty steps up stop at 5.4, three steps down
// from there give 4.8, and sixty more steps down stop at 0.4.
TEST(GraphFontScale, StepsStayWithinBoundsAtOneDecimal) {
    double scale = 1.0;
    for (int i = 0; i < 60; ++i)
        scale = StepFontScale(scale, +1);
    EXPECT_EQ(scale, 5.4);
    for (int i = 0; i < 3; ++i)
        scale = StepFontScale(scale, -1);
    EXPECT_EQ(scale, 4.8);
    for (int i = 0; i < 60; ++i)
        scale = StepFontScale(scale, -1);
    EXPECT_EQ(scale, 0.4);
    EXPECT_EQ(StepFontScale(0.4, +1), 0.6);
    EXPECT_EQ(StepFontScale(1.0, +1), 1.2);
}

TEST(GraphOpacity, StepsAndPercentages) {
    // Steps are 25 alpha within 25..255: 240 + 25 is capped at 255, and 40 - 25 is raised to 25.
    EXPECT_EQ(StepAlpha(240, +1), 255);
    EXPECT_EQ(StepAlpha(40, -1), 25);
    EXPECT_EQ(StepAlpha(100, -1), 75);
    EXPECT_EQ(OpacityAlpha(50), 128); // 127.5 rounds half to even
    EXPECT_EQ(OpacityAlpha(100), 255);
}

struct TPlaceCase {
    const char* Name;
    TGraphBounds Stored;
    QRect Expected;
};

void PrintTo(const TPlaceCase& c, std::ostream* out) {
    *out << c.Name;
}

// Two screens side by side: 1920 x 1080 primary, 1280 x 1024 to its right.
const QRect kPrimary(0, 0, 1920, 1080);
// The bounding box of both screens: 1920 + 1280 = 3200 wide, and as tall as the taller, 1080.
const QRect kDesktop(0, 0, 3200, 1080);
// Half the primary's width and a quarter of its height, centred: (1920 - 960) / 2 = 480 and (1080
// - 270) / 2 = 405.
const QRect kCentred(480, 405, 960, 270);

class PlaceGraphWindowTest : public ::testing::TestWithParam<TPlaceCase> {};

TEST_P(PlaceGraphWindowTest, KeepsBoxesWithinTheGrownDesktop) {
    EXPECT_EQ(PlaceGraphWindow(GetParam().Stored, kDesktop, kPrimary), GetParam().Expected);
}

// The cases pin a 50 px allowance around kDesktop. A left edge of -50 is kept and -51 is not. A
// right edge at 3000 + 251 = 3251 and a bottom at 1000 + 131 = 1131 each pass the grown box by one
// pixel. Any empty, negative or overflowing size falls back to kCentred.
INSTANTIATE_TEST_SUITE_P(
    Table, PlaceGraphWindowTest,
    ::testing::Values(
        TPlaceCase{"never saved", {}, kCentred},
        TPlaceCase{"on the primary", {100, 200, 640, 160}, QRect(100, 200, 640, 160)},
        TPlaceCase{"on the second screen", {2500, 800, 600, 200}, QRect(2500, 800, 600, 200)},
        TPlaceCase{"50 px beyond the left edge", {-50, 0, 400, 100}, QRect(-50, 0, 400, 100)},
        TPlaceCase{"51 px beyond the left edge", {-51, 0, 400, 100}, kCentred},
        TPlaceCase{"right edge past the grown desktop", {3000, 0, 251, 100}, kCentred},
        TPlaceCase{"bottom past the grown desktop", {0, 1000, 400, 131}, kCentred},
        TPlaceCase{"below every screen", {100, 5000, 400, 100}, kCentred},
        TPlaceCase{"zero width", {100, 100, 0, 100}, kCentred},
        TPlaceCase{"negative height", {100, 100, 400, -5}, kCentred},
        TPlaceCase{"sizes that overflow", {INT_MAX - 10, 0, INT_MAX, 100}, kCentred},
        TPlaceCase{"only the place stored", {200, 300, {}, {}}, kCentred},
        TPlaceCase{"larger than the desktop", {-50, -50, 3301, 1180}, kCentred}),
    ParamName());

struct TSnapCase {
    const char* Name;
    QRect Box;
    QPoint Expected;
};

void PrintTo(const TSnapCase& c, std::ostream* out) {
    *out << c.Name;
}

// The two screens above, and one other window at 1000..1399 x 300..499.
const QRect kOther(1000, 300, 400, 200);

class SnapWindowTest : public ::testing::TestWithParam<TSnapCase> {};

TEST_P(SnapWindowTest, EdgesWithinTenPixelsMeet) {
    const QList<QRect> screens{kPrimary, QRect(1920, 0, 1280, 1024)};
    // SnapWindow returns the new top-left. The second screen's bottom, 1024, is what moves the
    // corner case to y = 1030 - 16 = 1014.
    EXPECT_EQ(SnapWindow(GetParam().Box, screens, {kOther}), GetParam().Expected);
}

// A snap needs an edge within ten pixels: 8 and -10 move to 0, while 11 stays put. The other
// window's left edge at x = 1000 counts only for a box that overlaps it vertically, so the case at
// y 600..699 does not move. In the last case the left edge moves 4 px to meet the other window's
// right at 1400.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapWindowTest,
    ::testing::Values(
        TSnapCase{"far from every edge", QRect(300, 100, 200, 100), QPoint(300, 100)},
        TSnapCase{"left edge near the screen's", QRect(8, 100, 200, 100), QPoint(0, 100)},
        TSnapCase{"just beyond the screen's left", QRect(-10, 100, 200, 100), QPoint(0, 100)},
        TSnapCase{"eleven pixels away", QRect(11, 100, 200, 100), QPoint(11, 100)},
        TSnapCase{"bottom near the screen's", QRect(300, 875, 200, 200), QPoint(300, 880)},
        TSnapCase{"right edge near the second screen's start", QRect(1715, 50, 200, 100),
                  QPoint(1720, 50)},
        TSnapCase{"corner snaps both ways", QRect(3005, 1020, 200, 10), QPoint(3000, 1014)},
        TSnapCase{"right edge meets the other window", QRect(795, 350, 200, 100), QPoint(800, 350)},
        TSnapCase{"top meets the other window's bottom", QRect(1100, 506, 100, 50),
                  QPoint(1100, 500)},
        TSnapCase{"beside the window but not across it", QRect(795, 600, 200, 100),
                  QPoint(795, 600)},
        TSnapCase{"nearest edge wins", QRect(1404, 300, 100, 100), QPoint(1400, 300)}),
    ParamName());

} // namespace
