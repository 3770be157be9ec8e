#pragma once

#include <QString>

class TSQLiteDB;

// Compares the tables of a file with those this program makes at the same version by what
// its reads and writes rely on, whatever the wording of their SQL (a table rebuilt by a
// database tool, renamed columns, quoted names): the columns (name, declared type, NOT NULL,
// default, primary key), the unique keys, the references, the CHECK expressions and
// collations, the table's kind and the triggers. A table of the file's own is not looked at;
// an extra column is accepted unless writes that leave it out fail. Returns why this program
// must not write the file, or empty when its tables are the ones expected.
QString SchemaDifference(TSQLiteDB& file, TSQLiteDB& reference);
