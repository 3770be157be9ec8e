#include "Core.DBSchema.h"

#include "General.SQLiteDB.h"

#include <QMap>
#include <QSet>
#include <QStringList>

namespace {

// What this program relies on in one table.
struct TTableShape {
    // By upper-case name: declared type, NOT NULL, default, place in the primary key, hidden.
    QMap<QString, QString> Columns;
    // Columns that writes leaving them out fail on (NOT NULL without a default, generated).
    QStringList Demanding;
    // Each unique key (its columns and collations, partial ones marked) and the index it is.
    QMap<QString, QString> Uniques;
    // One entry per foreign-key column: target table, from and to columns, on update, on delete
    // and match, joined by "|".
    QSet<QString> References;
    // CHECK expressions and column collations, as tokens in one spelling.
    QSet<QString> Clauses;
    // Ordinary, strict or without rowid.
    QString Kind;
};

// Tokens of a statement: words and quoted names in upper case without their quotes, string
// literals as written, every other character on its own; blanks and comments dropped.
QStringList Tokens(const QString& sql) {
    QStringList tokens;
    for (qsizetype i = 0; i < sql.size();) {
        const QChar c = sql[i];
        if (c.isSpace()) {
            ++i;
        } else if (sql.mid(i, 2) == QLatin1String("--")) {
            const qsizetype end = sql.indexOf(u'\n', i);
            i = end < 0 ? sql.size() : end;
        } else if (sql.mid(i, 2) == QLatin1String("/*")) {
            const qsizetype end = sql.indexOf(QLatin1String("*/"), i + 2);
            i = end < 0 ? sql.size() : end + 2;
        } else if (c == u'"' || c == u'`' || c == u'[' || c == u'\'') {
            const QChar close = c == u'[' ? QChar(u']') : c;
            QString text;
            for (++i; i < sql.size(); ++i) {
                const bool doubled = close != u']' && sql.mid(i, 2) == QString(2, close);
                if (sql[i] == close && !doubled)
                    break;
                text += sql[i];
                i += doubled ? 1 : 0;
            }
            // Steps past the closing quote; an unterminated quote takes the rest of the text.
            ++i;
            tokens << (c == u'\'' ? u'\'' + text + u'\'' : text.toUpper());
        } else if (c.isLetterOrNumber() || c == u'_') {
            const qsizetype start = i;
            while (i < sql.size() &&
                   (sql[i].isLetterOrNumber() || sql[i] == u'_' || sql[i] == u'.'))
                ++i;
            tokens << sql.mid(start, i - start).toUpper();
        } else {
            tokens << QString(c);
            ++i;
        }
    }
    return tokens;
}

// The CHECK expressions and the collations of the columns of a CREATE TABLE statement.
QSet<QString> Clauses(const QString& sql) {
    // Words that open a table constraint rather than a column when they follow a comma.
    static const QSet<QString> kTableConstraints = {
        QStringLiteral("CONSTRAINT"), QStringLiteral("PRIMARY"), QStringLiteral("UNIQUE"),
        QStringLiteral("CHECK"), QStringLiteral("FOREIGN")};
    const QStringList tokens = Tokens(sql);
    QSet<QString> clauses;
    QString column;
    // Depth 1 is the column list itself; column names the definition being read, and is empty
    // inside a table constraint.
    int depth = 0;
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        const QString& token = tokens[i];
        if (token == u"(" || token == u")") {
            depth += token == u"(" ? 1 : -1;
            if (depth == 1 && token == u"(" && i + 1 < tokens.size())
                column = tokens[i + 1];
            continue;
        }
        // After a comma in the column list, the next token starts the next column, or a table
        // constraint.
        if (depth == 1 && token == u"," && i + 1 < tokens.size())
            column = kTableConstraints.contains(tokens[i + 1]) ? QString() : tokens[i + 1];
        // Recorded with its column, e.g. "NAME COLLATE NOCASE"; a collation inside a table
        // constraint gives " COLLATE NOCASE".
        if (token == u"COLLATE" && i + 1 < tokens.size())
            clauses << column + QStringLiteral(" COLLATE ") + tokens[i + 1];
        if (token != u"CHECK" || i + 1 >= tokens.size() || tokens[i + 1] != u"(")
            continue;
        QStringList expression;
        int level = 0;
        // Takes tokens from the opening parenthesis to its match, so CHECK (x > 0) yields "CHECK (
        // X > 0 )".
        for (qsizetype j = i + 1; j < tokens.size(); ++j) {
            level += tokens[j] == u"(" ? 1 : tokens[j] == u")" ? -1 : 0;
            expression << tokens[j];
            if (level == 0)
                break;
        }
        clauses << QStringLiteral("CHECK ") + expression.join(u' ');
    }
    return clauses;
}

// E.g. `"Name"  text` and NAME TEXT both spell as "NAME TEXT".
QString Spelled(const QString& text) {
    return Tokens(text).join(u' ');
}

// Rows of a query, each row's columns joined by "|"; the table is bound to its parameter :T.
QStringList Rows(TSQLiteDB& db, const QString& sql, const QString& table = {}) {
    QStringList rows;
    db.WithStatement(sql, [&] {
        if (db.ParamIndex(QStringLiteral("T")) > 0)
            db.BindTextByName(QStringLiteral("T"), table);
        while (db.Next()) {
            QStringList fields;
            for (int i = 0; i < db.ColumnCount(); ++i)
                fields << db.FieldAsString(i);
            rows << fields.join(u'|');
        }
    });
    return rows;
}

void ReadColumns(TSQLiteDB& db, const QString& table, TTableShape& shape) {
    const QStringList rows =
        Rows(db,
             QStringLiteral("SELECT name, type, \"notnull\", dflt_value, pk, hidden, "
                            "dflt_value IS NULL FROM pragma_table_xinfo(:T)"),
             table);
    for (const QString& row : rows) {
        const QStringList f = row.split(u'|');
        // The column value holds the type without blanks, NOT NULL flag, spelled default,
        // primary-key place and hidden flag, so a difference in any of them counts.
        const QString name = Spelled(f[0]);
        shape.Columns.insert(
            name,
            QStringList{QString(f[1]).remove(u' ').toUpper(), f[2], Spelled(f[3]), f[4], f[5]}.join(
                u'|'));
        // f[6] is 1 when there is no default; so x INTEGER NOT NULL, with no default and outside
        // the primary key, is demanding, and so is any hidden column.
        const bool demanding = (f[2] == u"1" && f[6] == u"1" && f[4] == u"0") || f[5] != u"0";
        if (demanding)
            shape.Demanding << name;
    }
}

// Reads unique indexes only, and only their key columns, in index order. Each is described by its
// columns, not by its name, so indexes named differently still match. Two indexes with the same
// description count as one.
void ReadKeys(TSQLiteDB& db, const QString& table, TTableShape& shape) {
    QMap<QString, QStringList> keys;
    for (const QString& row :
         Rows(db,
              QStringLiteral("SELECT list.name, list.partial, info.name, info.coll, info.cid "
                             "FROM pragma_index_list(:T) AS list JOIN "
                             "pragma_index_xinfo(list.name) AS info WHERE list.\"unique\" AND "
                             "info.key ORDER BY list.name, info.seqno"),
              table)) {
        const QStringList f = row.split(u'|');
        QStringList& key = keys[f[0]];
        if (key.isEmpty() && f[1] == u"1")
            key << QStringLiteral("partial");
        // A cid of -2 marks an expression in the key, which is not spelled out further.
        key << (f[4] == u"-2" ? QStringLiteral("expression")
                              : Spelled(f[2]) + u' ' + f[3].toUpper());
    }
    for (auto key = keys.begin(); key != keys.end(); ++key)
        shape.Uniques.insert(key->join(u','), key.key());
    for (const QString& row :
         Rows(db,
              QStringLiteral("SELECT id, \"table\", \"from\", \"to\", on_update, on_delete, "
                             "match FROM pragma_foreign_key_list(:T) ORDER BY id, seq"),
              table)) {
        const QStringList f = row.split(u'|');
        shape.References
            << QStringList{Spelled(f[1]), Spelled(f[2]), Spelled(f[3]), f[4], f[5], f[6]}.join(
                   u'|');
    }
}

TTableShape ReadShape(TSQLiteDB& db, const QString& table) {
    TTableShape shape;
    ReadColumns(db, table, shape);
    ReadKeys(db, table, shape);
    // The name from Tables is upper case, so the match ignores case.
    for (const QString& sql :
         Rows(db,
              QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = :T "
                             "COLLATE NOCASE"),
              table))
        shape.Clauses = Clauses(sql);
    // One row: the table type, its without-rowid flag and its strict flag.
    shape.Kind =
        Rows(db, QStringLiteral("SELECT type, wr, strict FROM pragma_table_list(:T)"), table)
            .value(0);
    return shape;
}

// The tables of a database by upper-case name.
QStringList Tables(TSQLiteDB& db) {
    // The escape makes the underscore literal, so only names starting with "sqlite_" are left out.
    return Rows(db, QStringLiteral("SELECT upper(name) FROM sqlite_master WHERE type = 'table' AND "
                                   "name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"));
}

// The triggers of a database by upper-case name: their table and statement in one spelling.
QMap<QString, QString> Triggers(TSQLiteDB& db) {
    QMap<QString, QString> triggers;
    for (const QString& row :
         Rows(db, QStringLiteral("SELECT upper(name), upper(tbl_name), sql FROM "
                                 "sqlite_master WHERE type = 'trigger'"))) {
        const QStringList f = row.split(u'|');
        // A trigger's statement may itself contain "|", so every field past the second is joined
        // again.
        triggers.insert(f[0], f[1] + u'|' + Spelled(f.mid(2).join(u'|')));
    }
    return triggers;
}

QString Unknown(const QString& object) {
    return object + QStringLiteral(" has constraints this program does not know");
}

// Checks run in a fixed order and stop at the first finding. Columns that only the file has are
// allowed unless they are demanding. Foreign keys, clauses and kind are compared only as a whole.
QString TableDifference(const QString& table, const TTableShape& file, const TTableShape& wanted) {
    const QString name = QStringLiteral("table ") + table;
    for (auto column = wanted.Columns.begin(); column != wanted.Columns.end(); ++column) {
        if (!file.Columns.contains(column.key()))
            return name + QStringLiteral(" has no column ") + column.key();
        if (file.Columns[column.key()] != *column)
            return name + QStringLiteral(" has another column ") + column.key();
    }
    for (const QString& column : file.Demanding)
        if (!wanted.Columns.contains(column))
            return name +
                   QStringLiteral(" has a column %1 that this program does not fill").arg(column);
    for (auto key = file.Uniques.begin(); key != file.Uniques.end(); ++key)
        if (!wanted.Uniques.contains(key.key()))
            return Unknown(key->startsWith(QLatin1String("sqlite_autoindex_"))
                               ? name
                               : QStringLiteral("index ") + *key);
    for (auto key = wanted.Uniques.begin(); key != wanted.Uniques.end(); ++key)
        if (!file.Uniques.contains(key.key()))
            return name + QStringLiteral(" lacks the unique key on ") + key.key();
    if (file.References != wanted.References || file.Clauses != wanted.Clauses ||
        file.Kind != wanted.Kind)
        return Unknown(name);
    return {};
}

} // namespace

QString SchemaDifference(TSQLiteDB& file, TSQLiteDB& reference) {
    const QStringList present = Tables(file);
    const QStringList known = Tables(reference);
    // Follows the reference's table order; names are upper case on both sides, so the match
    // ignores case.
    for (const QString& table : known) {
        if (!present.contains(table))
            return QStringLiteral("table %1 is missing").arg(table);
        const QString difference =
            TableDifference(table, ReadShape(file, table), ReadShape(reference, table));
        if (!difference.isEmpty())
            return difference;
    }
    const QMap<QString, QString> wantedTriggers = Triggers(reference);
    const QMap<QString, QString> triggers = Triggers(file);
    // Only the file's triggers on the reference's tables are compared, by name and by table plus
    // spelled statement; a reference trigger missing from the file is not reported.
    for (auto trigger = triggers.begin(); trigger != triggers.end(); ++trigger) {
        if (!known.contains(trigger->section(u'|', 0, 0)))
            continue;
        if (wantedTriggers.value(trigger.key()) != *trigger)
            return Unknown(QStringLiteral("trigger ") + trigger.key());
    }
    return {};
}
