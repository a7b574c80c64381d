#pragma once

#include <QList>
#include <QString>

// The kinds of declared field a table cursor knows.
enum class TFieldKind { String, Integer, LongText, DateTime, AutoInc };

// One declared (persistent) field of a table cursor. The declared fields are the
// schema the column migration enforces.
struct TFieldDef {
    QString Name;
    TFieldKind Kind = TFieldKind::String;
    int Size = 0;          // maximum length in characters, strings only
    bool Required = false; // a post without a value fails
};

using TFieldDefs = QList<TFieldDef>;

// Column type text of one declared field, as the migration adds it.
QString SqlFieldDef(const TFieldDef& field);
