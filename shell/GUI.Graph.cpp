#include "GUI.Graph.h"

#include "General.SQLiteDB.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

const QString kSelectAdapter = QStringLiteral("SELECT * FROM ADAPTER WHERE NAME = :NAME");

std::optional<int> OptionalInteger(TSQLiteDB& db, const QString& column) {
    if (db.FieldIsNullByName(column))
        return std::nullopt;
    return db.FieldAsIntegerByName(column);
}

// Runs the body on the adapter's row, when there is one.
template <class Body> void WithAdapterRow(TSQLiteDBEx& db, const QString& adapterName, Body body) {
    TDBLock lock(db);
    db.WithStatement(kSelectAdapter, [&] {
        db.BindTextByName(QStringLiteral("NAME"), adapterName);
        if (db.Next())
            body();
    });
}

// "UPDATE ADAPTER SET <assignments> WHERE NAME = :NAME" with the body's binds.
template <class Binds>
void UpdateAdapterRow(TSQLiteDBEx& db, const QString& adapterName, const QString& assignments,
                      Binds binds) {
    TDBLock lock(db);
    db.WithStatement(QStringLiteral("UPDATE ADAPTER SET ") + assignments +
                         QStringLiteral(" WHERE NAME = :NAME"),
                     [&] {
                         binds();
                         db.BindTextByName(QStringLiteral("NAME"), adapterName);
                         db.Execute();
                     });
}

double RoundToTenth(double value) {
    return std::nearbyint(value * 10) / 10;
}

} // namespace

TGraphBounds LoadGraphBounds(TSQLiteDBEx& db, const QString& adapterName) {
    TGraphBounds bounds;
    WithAdapterRow(db, adapterName, [&] {
        bounds.Left = OptionalInteger(db, QStringLiteral("GRAPH_LEFT"));
        bounds.Top = OptionalInteger(db, QStringLiteral("GRAPH_TOP"));
        bounds.Width = OptionalInteger(db, QStringLiteral("GRAPH_WIDTH"));
        bounds.Height = OptionalInteger(db, QStringLiteral("GRAPH_HEIGHT"));
    });
    return bounds;
}

void SaveGraphBounds(TSQLiteDBEx& db, const QString& adapterName, const QRect& bounds) {
    UpdateAdapterRow(db, adapterName,
                     QStringLiteral("GRAPH_WIDTH = :GRAPH_WIDTH, GRAPH_HEIGHT = :GRAPH_HEIGHT, "
                                    "GRAPH_LEFT = :GRAPH_LEFT, GRAPH_TOP = :GRAPH_TOP"),
                     [&] {
                         db.BindIntegerByName(QStringLiteral("GRAPH_WIDTH"), bounds.width());
                         db.BindIntegerByName(QStringLiteral("GRAPH_HEIGHT"), bounds.height());
                         db.BindIntegerByName(QStringLiteral("GRAPH_LEFT"), bounds.left());
                         db.BindIntegerByName(QStringLiteral("GRAPH_TOP"), bounds.top());
                     });
}

TGraphOptions LoadGraphOptions(TSQLiteDBEx& db, const QString& adapterName) {
    TGraphOptions options;
    WithAdapterRow(db, adapterName, [&] {
        options.FontScale = ClampFontScale(db.FieldAsDoubleByName(QStringLiteral("GRAPH_FONT")));
        options.Pinned = db.FieldAsBooleanByName(QStringLiteral("GRAPH_PINNED"));
        options.Locked = db.FieldAsBooleanByName(QStringLiteral("GRAPH_LOCKED"));
    });
    return options;
}

void SaveGraphOptions(TSQLiteDBEx& db, const QString& adapterName, const TGraphOptions& options) {
    UpdateAdapterRow(db, adapterName,
                     QStringLiteral("GRAPH_PINNED = :GRAPH_PINNED, GRAPH_FONT = :GRAPH_FONT, "
                                    "GRAPH_DOCK = :GRAPH_DOCK, GRAPH_LOCKED = :GRAPH_LOCKED"),
                     [&] {
                         db.BindBooleanByName(QStringLiteral("GRAPH_PINNED"), options.Pinned);
                         db.BindDoubleByName(QStringLiteral("GRAPH_FONT"), options.FontScale);
                         db.BindIntegerByName(QStringLiteral("GRAPH_DOCK"), 0);
                         db.BindBooleanByName(QStringLiteral("GRAPH_LOCKED"), options.Locked);
                     });
}

QRect PlaceGraphWindow(const TGraphBounds& stored, const QRect& desktop, const QRect& primary) {
    // An unset value is 0. In 64 bits: stored values come from a file and may lie anywhere.
    const int64_t left = stored.Left.value_or(0);
    const int64_t top = stored.Top.value_or(0);
    const int64_t width = stored.Width.value_or(0);
    const int64_t height = stored.Height.value_or(0);
    const QRect area = desktop.adjusted(-50, -50, 50, 50);
    if (width >= 1 && height >= 1 && left >= area.left() && top >= area.top() &&
        left + width <= int64_t(area.left()) + area.width() &&
        top + height <= int64_t(area.top()) + area.height())
        return QRect(int(left), int(top), int(width), int(height));
    QRect centred(0, 0, primary.width() / 2, primary.height() / 4);
    centred.moveCenter(primary.center());
    return centred;
}

double ClampFontScale(double scale) {
    if (!std::isfinite(scale))
        return 1.0;
    return RoundToTenth(std::clamp(scale, kMinFontScale, kMaxFontScale));
}

double StepFontScale(double scale, int direction) {
    return ClampFontScale(scale + direction * kFontScaleStep);
}

int OpacityAlpha(int percent) {
    return int(std::nearbyint(percent * 255.0 / 100));
}

int StepAlpha(int alpha, int direction) {
    return std::clamp(alpha + direction * kAlphaStep, kMinAlpha, kMaxAlpha);
}
