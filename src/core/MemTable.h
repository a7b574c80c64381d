#pragma once

#include "store/FieldDef.h"

#include <QAbstractListModel>

#include <functional>
#include <QHash>
#include <QList>
#include <QString>
#include <QVarLengthArray>
#include <QVariant>

// An in-memory table with declared fields, open and empty from construction:
// a current row, browse/insert/edit states, locate by exact value, and a live
// list model for views. Rows keep their insertion order. A field that has been
// searched once gets a hash index from its values to its rows, kept up to date
// by every post, so a lookup costs the same at 10 rows or 100,000 (the tables
// hold one row per info or chat, and each received one is filed by a lookup).
//
// Field values are kept whole: the declared sizes are not enforced, since
// nothing here is written to a column of limited width. A posted row keeps the
// text of its string fields packed in one block (a byte a character when it is
// all Latin-1): the info table holds one row per info a server ever sent, and a
// list of QVariants with a string each costs about twice the memory.
//
// Roles: each field has the role `FieldRole(index)` (Qt::UserRole + 1 + index)
// and appears under its field name in roleNames(), so a view binds a column by
// name; Qt::DisplayRole gives the first field.
class TMemTable : public QAbstractListModel {
    Q_OBJECT
public:
    enum class TState { Browse, Insert, Edit };
    using TRow = QList<QVariant>;

    explicit TMemTable(TFieldDefs fields, QObject* parent = nullptr);

    static constexpr int FieldRole(int field) { return Qt::UserRole + 1 + field; }

    const TFieldDefs& Fields() const { return m_fields; }
    // Index of a declared field, names compared without regard to case; -1 when absent.
    int FieldIndex(const QString& name) const;

    int RecordCount() const { return int(m_rows.size()); }
    bool IsEmpty() const { return m_rows.isEmpty(); }
    int RecNo() const { return m_recNo; } // -1 when there is no current row
    // Makes `row` current (a pending insert or edit is posted first); out of range: unmoved.
    void SetRecNo(int row);
    TState State() const { return m_state; }

    // Makes the first row whose field equals `value` exactly current (a pending
    // insert or edit is posted first); false, cursor unmoved, when none does.
    bool Locate(const QString& fieldName, const QVariant& value);
    // The first row whose field equals `value` exactly, without moving the cursor; -1 when none.
    int IndexOf(const QString& fieldName, const QVariant& value) const;

    // Field access on the current record; an unknown name raises telvora::Error.
    QVariant FieldByName(const QString& name) const;
    // Writes a field of the pending record; in browse state this starts an edit first.
    void SetFieldByName(const QString& name, const QVariant& value);
    // The value of a field in any row, for views and tests.
    QVariant Value(int row, const QString& fieldName) const;

    // Starts a new, empty record that Post appends at the end.
    void Append();
    void Edit();
    // Writes the pending record into the table; in browse state nothing happens.
    void Post();
    void Cancel();
    // Removes every row whose field equals `value` exactly (a pending insert or
    // edit is posted first); the current row stays on the same record when it
    // remains, else the cursor has no current row. Returns how many went.
    int RemoveWhere(const QString& fieldName, const QVariant& value);

    // What Qt::AccessibleTextRole gives for a row (a screen reader's words for
    // it, which only the window can make); unset: the role has no value.
    void SetAccessibleText(std::function<QString(int row)> text) { m_accessibleText = std::move(text); }

    // QAbstractListModel
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void currentChanged(int row);

private:
    std::function<QString(int row)> m_accessibleText;
    int fieldOrThrow(const QString& name) const;
    void setCurrent(int row);
    // A posted row. Text: a flags byte (bit 0: the characters are Latin-1, one
    // byte each; else UTF-16), one tag per field (TTag), padding to an even
    // size, the end offset of each field's characters (quint32, in characters),
    // then the characters. Other: the row's values that are neither invalid nor
    // a string, at their field's index; empty when there are none.
    enum TTag : quint8 { Invalid, NullString, String, OtherValue };
    struct TPacked {
        QByteArray Text;
        QList<QVariant> Other;
    };
    static TPacked pack(const TRow& row);
    QVariant unpack(const TPacked& row, int field) const;
    TRow unpackRow(const TPacked& row) const;
    // QVariant equality of a stored value with `value`, without unpacking a string.
    bool equals(const TPacked& row, int field, const QVariant& value) const;

    // Rows by the hash of the text form of a field's value, each list
    // ascending; QVariant equality is checked on the candidates, since
    // different values may share a text form or a hash. (Values QVariant counts
    // equal have equal text forms for the strings, numbers and dates these
    // tables hold.)
    using TIndex = QHash<size_t, QVarLengthArray<int, 1>>;
    TIndex& indexOf(int field) const;
    static size_t textHash(const QVariant& value);
    size_t textHash(const TPacked& row, int field) const;
    static void indexAdd(TIndex& index, size_t hash, int row);
    static void indexRemove(TIndex& index, size_t hash, int row);

    TFieldDefs m_fields;
    QList<TPacked> m_rows;
    int m_recNo = -1;
    TState m_state = TState::Browse;
    TRow m_buffer;
    // Built on the first lookup of a field, then maintained on every post.
    mutable QHash<int, TIndex> m_indexes;
};
