#pragma once

#include "store/FieldDef.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>

// A cursor over one database table with declared fields, ordered by its `id`
// field: a current row, browse/insert/edit states, posting and deleting through
// bound-parameter SQL, and the events its owner reacts to.
//
// Rows are fetched on first use, not when the cursor opens, so a cursor over a
// large table (the chat history) costs nothing until somebody browses it.
// Field values of the current record live in one buffer; while inserting or
// editing, that buffer is the pending record.
//
// The declared string sizes describe the columns (the migration writes them)
// but do not cut or refuse longer values: SQLite keeps text of any length, and
// a chat id or user name from the network must not be lost for being long.
//
// Row signals come in pairs around each change of the fetched rows, so a list
// model can announce the change before it happens: aboutToInsertRow, the row is
// in, rowInserted; aboutToRemoveRow, the row is gone, rowRemoved; aboutToReset,
// the rows are replaced, reset. The first fetch of an opened cursor sends no
// reset: nobody can have seen its rows before, since asking for them fetches.
class TTableCursor : public QObject {
    Q_OBJECT
public:
    enum class TState { Inactive, Browse, Insert, Edit };
    using TRow = QList<QVariant>; // one value per declared field, in declared order
    using TEvent = std::function<void(TTableCursor& Sender)>;

    TTableCursor(QString tableName, TFieldDefs fields, QObject* parent = nullptr);

    // The named connection this cursor works on (QSqlDatabase connection name).
    void SetConnectionName(const QString& name) { m_connectionName = name; }
    const QString& ConnectionName() const { return m_connectionName; }

    const QString& TableName() const { return m_tableName; }
    const TFieldDefs& Fields() const { return m_fields; }
    // Index of a declared field, names compared without regard to case; -1 when absent.
    int FieldIndex(const QString& name) const;

    void Open();
    void Close();
    bool Active() const { return m_state != TState::Inactive; }
    TState State() const { return m_state; }

    // Navigation; each fetches the rows on first use.
    int RecordCount();
    int RecNo() const { return m_recNo; } // -1 when there is no current row
    void SetRecNo(int row);
    void First();
    void Next();
    bool Eof() const { return m_eof; }
    // Makes the first row whose field equals `value` current; false (cursor unmoved) when none does.
    bool Locate(const QString& fieldName, const QVariant& value);
    // The values of a fetched row, for list models.
    const TRow& Row(int row);
    // Fetches the rows again from the database; the current row stays by key where it can.
    void Refresh();

    // Field access on the current record, names compared without regard to case.
    // An unknown name raises telvora::Error.
    QVariant FieldByName(const QString& name) const;
    // Writes a field of the current record. In browse state this starts an edit first.
    void SetFieldByName(const QString& name, const QVariant& value);
    bool Modified() const { return m_modified; }
    // A field's value as the row was when the pending edit began; null outside an edit.
    QVariant OldValue(const QString& name) const
    {
        const int field = FieldIndex(name);
        return m_state == TState::Edit && field >= 0 ? m_original[field] : QVariant();
    }

    void Insert();
    void Edit();
    // Writes a pending insert or edit. In browse state there is nothing to write
    // and nothing happens. A failure raises telvora::Error and keeps the pending
    // record, so the user can correct it or cancel.
    void Post();
    void Cancel();
    // Deletes the current row (a pending insert or edit is cancelled first).
    void Delete();
    // Fetches the current row again from the database and raises AfterRowRequest.
    void RefreshRecord();

    TEvent OnNewRecord;
    TEvent BeforePost;
    TEvent AfterPost;
    TEvent AfterRowRequest;
    TEvent AfterCancel;  // a pending insert or edit was dropped
    TEvent BeforeDelete; // the row to delete is current
    TEvent AfterDelete;  // the row is gone from the database

signals:
    void aboutToReset();
    void reset();
    void aboutToInsertRow(int row);
    void rowInserted(int row);
    void rowChanged(int row);
    void aboutToRemoveRow(int row);
    void rowRemoved(int row);
    void currentChanged(int row);
    void stateChanged();
    void bufferChanged(); // the current record's values changed (navigation, insert, cancel, field write)

private:
    void ensureFetched();
    void fetchAll();
    void setCurrent(int row);
    void setState(TState state);
    int sortedPosition(const QVariant& key) const;
    TRow readRow(const class QSqlQuery& query) const;
    QVariant normalized(int field, const QVariant& value) const;
    void validate(const TRow& row) const;
    QString selectList() const;
    void raise(const TEvent& event);

    QString m_connectionName;
    QString m_tableName;
    TFieldDefs m_fields;
    int m_keyIndex = -1;
    TState m_state = TState::Inactive;
    bool m_fetched = false;
    QList<TRow> m_rows;
    int m_recNo = -1;
    bool m_eof = true;
    TRow m_buffer;   // values of the current record
    TRow m_original; // values before an edit began, to undo it and to find the row
    bool m_modified = false;
};
