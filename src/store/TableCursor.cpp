/*
 * Keeps a whole table in memory as rows of variants, with one current row whose copy in m_buffer
 * can be browsed, edited, inserted or deleted; each change goes straight to the database on the
 * default connection. Open only checks the columns; ensureFetched reads the rows on the first call
 * that needs them, ordered by id when the table has that key. SetFieldByName switches Browse to
 * Edit, and Post writes an insert or an update of the changed columns, then patches the cached
 * rows in place. Moving the cursor posts first, and the reset and row signals keep an attached
 * model in step.
 */
#include "store/TableCursor.h"

#include "base/Error.h"
#include "store/SqlGateway.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlQuery>

namespace {

// Order of the `id` key as SQLite sorts it: numbers numerically, text by code unit.
bool keyLess(const QVariant& a, const QVariant& b)
{
    // A null key sorts before any value.
    if (a.isNull() != b.isNull())
        return a.isNull();
    const auto numeric = [](const QVariant& v) {
        const auto id = v.typeId();
        return id == QMetaType::Int || id == QMetaType::LongLong || id == QMetaType::UInt || id == QMetaType::ULongLong;
    };
    // Two whole numbers compare as numbers (9 before 10); anything else compares as text, where
    // "10" comes before "9".
    if (numeric(a) && numeric(b))
        return a.toLongLong() < b.toLongLong();
    return a.toString() < b.toString();
}

} // namespace

TTableCursor::TTableCursor(QString tableName, TFieldDefs fields, QObject* parent)
    : QObject(parent)
    , m_connectionName(QString::fromLatin1(QSqlDatabase::defaultConnection))
    , m_tableName(std::move(tableName))
    , m_fields(std::move(fields))
{
    // This is -1 when the table has no id field; without it, fetchAll leaves rows unordered,
    // inserted rows go to the end, and updates, deletes and RefreshRecord cannot run.
    m_keyIndex = FieldIndex(QStringLiteral("id"));
    // The buffer always has one slot per field, even when there is no current row.
    m_buffer = TRow(m_fields.size());
}

int TTableCursor::FieldIndex(const QString& name) const
{
    for (qsizetype i = 0; i < m_fields.size(); ++i) {
        if (m_fields[i].Name.compare(name, Qt::CaseInsensitive) == 0)
            return int(i);
    }
    return -1;
}

QString TTableCursor::selectList() const
{
    QStringList names;
    for (const TFieldDef& f : m_fields)
        names << f.Name;
    return names.join(QLatin1Char(','));
}

void TTableCursor::Open()
{
    // Opening a cursor that is already open does nothing, so its cached rows and position stay.
    if (Active())
        return;
    // Checks that the table and every declared column exist, without fetching rows.
    telvora::SqlGateway(m_connectionName).Run(QStringLiteral("select %1 from %2 limit 0").arg(selectList(), m_tableName));
    // A model over the closed cursor showed no rows; now it has some to show.
    emit aboutToReset();
    // No rows are read here; the first call that goes through ensureFetched reads them.
    m_fetched = false;
    m_rows.clear();
    m_recNo = -1;
    m_eof = true;
    m_buffer = TRow(m_fields.size());
    setState(TState::Browse);
    emit reset();
}

void TTableCursor::Close()
{
    if (!Active())
        return;
    emit aboutToReset();
    m_rows.clear();
    m_fetched = false;
    m_recNo = -1;
    m_eof = true;
    m_modified = false;
    m_buffer = TRow(m_fields.size());
    setState(TState::Inactive);
    emit reset();
}

void TTableCursor::ensureFetched()
{
    // Every row access passes through here, so the table is read at most once until Refresh reads
    // it again.
    if (!Active())
        throw telvora::Error(QStringLiteral("Cannot perform this operation on a closed dataset (%1).").arg(m_tableName));
    if (!m_fetched)
        fetchAll();
}

void TTableCursor::fetchAll()
{
    QString sql = QStringLiteral("select %1 from %2").arg(selectList(), m_tableName);
    if (m_keyIndex >= 0)
        sql += QStringLiteral(" order by id");
    QSqlQuery query = telvora::SqlGateway(m_connectionName).Run(sql);
    QList<TRow> rows;
    while (query.next())
        rows.append(readRow(query));
    // Only a fetch again replaces rows somebody may have seen.
    const bool seen = m_fetched;
    if (seen)
        emit aboutToReset();
    m_rows = std::move(rows);
    m_fetched = true;
    if (seen)
        emit reset();
    if (m_state == TState::Browse) {
        // A row posted before the first fetch stays current.
        int row = m_rows.isEmpty() ? -1 : 0;
        if (m_keyIndex >= 0 && !m_buffer[m_keyIndex].isNull()) {
            for (qsizetype i = 0; i < m_rows.size(); ++i)
                if (m_rows[i][m_keyIndex] == m_buffer[m_keyIndex]) {
                    row = int(i);
                    break;
                }
        }
        setCurrent(row);
    } else {
        // While editing or inserting, the buffer keeps its pending values and only the position is
        // dropped.
        m_recNo = -1;
    }
}

TTableCursor::TRow TTableCursor::readRow(const QSqlQuery& query) const
{
    TRow row(m_fields.size());
    for (qsizetype i = 0; i < m_fields.size(); ++i)
        row[i] = normalized(int(i), query.value(int(i)));
    return row;
}

QVariant TTableCursor::normalized(int field, const QVariant& value) const
{
    // Null and invalid values both become a plain null QVariant, so they compare equal with ==.
    if (value.isNull() || !value.isValid())
        return QVariant();
    switch (m_fields[field].Kind) {
    case TFieldKind::Integer:
    case TFieldKind::AutoInc: {
        bool ok = false;
        int number = 0;
        // Integer text is trimmed first: " 12 " becomes 12, "" becomes null, and "abc" raises.
        if (value.typeId() == QMetaType::QString) {
            const QString text = value.toString().trimmed();
            if (text.isEmpty())
                return QVariant();
            number = text.toInt(&ok);
        } else {
            number = value.toInt(&ok);
        }
        if (!ok)
            throw telvora::Error(QStringLiteral("'%1' is not a valid integer value for field '%2'.")
                                    .arg(value.toString(), m_fields[field].Name));
        return number;
    }
    case TFieldKind::DateTime: {
        if (value.typeId() == QMetaType::QDateTime)
            return value;
        const QString text = value.toString();
        if (text.isEmpty())
            return QVariant();
        // The ISO form with milliseconds is tried first, then "yyyy-MM-dd HH:mm:ss"; text that
        // fits neither is kept as text.
        QDateTime when = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (!when.isValid())
            when = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        return when.isValid() ? QVariant(when) : QVariant(text);
    }
    case TFieldKind::String:
    case TFieldKind::LongText:
        return value.toString();
    }
    return value;
}

void TTableCursor::setCurrent(int row)
{
    // A row past the end is clamped to the last row; -1, or any row of an empty table, leaves no
    // current row, an empty buffer and eof set.
    if (row >= m_rows.size())
        row = int(m_rows.size()) - 1;
    m_recNo = row;
    m_eof = row < 0;
    m_buffer = row >= 0 ? m_rows[row] : TRow(m_fields.size());
    emit currentChanged(row);
    emit bufferChanged();
}

void TTableCursor::setState(TState state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged();
}

int TTableCursor::RecordCount()
{
    ensureFetched();
    return int(m_rows.size());
}

void TTableCursor::SetRecNo(int row)
{
    ensureFetched();
    // Post runs even when the target row is out of range, so the edit is written though the cursor
    // does not move.
    Post(); // a pending record is written before the cursor moves on
    if (row < 0 || row >= m_rows.size())
        return;
    setCurrent(row);
}

void TTableCursor::First()
{
    ensureFetched();
    Post(); // a pending record is written before the cursor moves on
    setCurrent(m_rows.isEmpty() ? -1 : 0);
}

void TTableCursor::Next()
{
    ensureFetched();
    Post(); // a pending record is written before the cursor moves on
    // At the last row the cursor stays where it is and only eof is set.
    if (m_recNo + 1 < m_rows.size())
        setCurrent(m_recNo + 1);
    else
        m_eof = true;
}

bool TTableCursor::Locate(const QString& fieldName, const QVariant& value)
{
    ensureFetched();
    const int field = FieldIndex(fieldName);
    if (field < 0)
        throw telvora::Error(QStringLiteral("Field '%1' not found.").arg(fieldName));
    // The wanted value is normalized like the stored ones, so Locate("id", "7") finds the row
    // holding the integer 7; a pending record is posted only when a match is found.
    const QVariant wanted = normalized(field, value);
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i][field] == wanted) {
            Post(); // a pending record is written before the cursor moves on
            setCurrent(int(i));
            return true;
        }
    }
    return false;
}

const TTableCursor::TRow& TTableCursor::Row(int row)
{
    ensureFetched();
    return m_rows.at(row);
}

void TTableCursor::Refresh()
{
    if (!Active())
        return;
    // The key is read before fetchAll replaces the rows, so the same record becomes current again
    // if it still exists; if it does not, fetchAll's choice stands.
    const QVariant key = m_keyIndex >= 0 ? m_buffer[m_keyIndex] : QVariant();
    fetchAll();
    if (!key.isNull())
        for (qsizetype i = 0; i < m_rows.size(); ++i)
            if (m_rows[i][m_keyIndex] == key) {
                setCurrent(int(i));
                break;
            }
}

QVariant TTableCursor::FieldByName(const QString& name) const
{
    const int field = FieldIndex(name);
    if (field < 0)
        throw telvora::Error(QStringLiteral("Field '%1' not found.").arg(name));
    // This reads the buffer, not the cached row, so pending edits show, and it needs no fetch.
    return m_buffer[field];
}

void TTableCursor::SetFieldByName(const QString& name, const QVariant& value)
{
    const int field = FieldIndex(name);
    if (field < 0)
        throw telvora::Error(QStringLiteral("Field '%1' not found.").arg(name));
    if (m_fields[field].Kind == TFieldKind::AutoInc)
        throw telvora::Error(QStringLiteral("Field '%1' cannot be modified.").arg(m_fields[field].Name));
    // Setting a field while browsing starts an edit, and Edit raises when the table is empty.
    if (m_state == TState::Browse)
        Edit();
    if (m_state != TState::Insert && m_state != TState::Edit)
        throw telvora::Error(QStringLiteral("Dataset not in edit or insert mode (%1).").arg(m_tableName));
    const QVariant v = normalized(field, value);
    // The buffer counts as changed only if the equality or the nullness differs; an unchanged
    // value sends no signal and leaves m_modified as it was.
    if (m_buffer[field] == v && m_buffer[field].isNull() == v.isNull())
        return;
    m_buffer[field] = v;
    m_modified = true;
    emit bufferChanged();
}

void TTableCursor::Insert()
{
    if (!Active())
        throw telvora::Error(QStringLiteral("Cannot perform this operation on a closed dataset (%1).").arg(m_tableName));
    Post(); // a pending record is written before the cursor moves on
    // The row that was current is kept so Cancel can go back to it.
    m_original = m_buffer;
    m_buffer = TRow(m_fields.size());
    m_modified = false;
    setState(TState::Insert);
    raise(OnNewRecord);
    // Defaults set by the new-record event are not a change the user made.
    m_modified = false;
    emit bufferChanged();
}

void TTableCursor::Edit()
{
    // A second call while editing or inserting keeps the first snapshot in m_original.
    if (m_state == TState::Edit || m_state == TState::Insert)
        return;
    ensureFetched();
    if (m_recNo < 0)
        throw telvora::Error(QStringLiteral("Cannot edit: the dataset %1 is empty.").arg(m_tableName));
    m_original = m_buffer;
    m_modified = false;
    setState(TState::Edit);
}

void TTableCursor::validate(const TRow& row) const
{
    for (qsizetype i = 0; i < m_fields.size(); ++i) {
        const TFieldDef& f = m_fields[i];
        const QVariant& v = row[i];
        // For text fields an empty string counts as missing; AutoInc fields are never checked
        // because they are left out of the insert.
        const bool missing = v.isNull() || ((f.Kind == TFieldKind::String || f.Kind == TFieldKind::LongText) && v.toString().isEmpty());
        if (f.Required && f.Kind != TFieldKind::AutoInc && missing)
            throw telvora::Error(QStringLiteral("Field '%1' must have a value.").arg(f.Name));
    }
}

int TTableCursor::sortedPosition(const QVariant& key) const
{
    // This binary search relies on m_rows being sorted by keyLess, as the "order by id" fetch and
    // sorted inserts keep it.
    const auto it = std::lower_bound(m_rows.begin(), m_rows.end(), key,
                                     [this](const TRow& row, const QVariant& k) { return keyLess(row[m_keyIndex], k); });
    return int(it - m_rows.begin());
}

void TTableCursor::Post()
{
    if (m_state != TState::Insert && m_state != TState::Edit)
        return;
    // BeforePost runs before validation, so its handler can still fill required fields.
    raise(BeforePost);
    validate(m_buffer);

    const telvora::SqlGateway gateway(m_connectionName);
    if (m_state == TState::Insert) {
        QStringList names, marks;
        QList<int> bound;
        for (qsizetype i = 0; i < m_fields.size(); ++i) {
            if (m_fields[i].Kind == TFieldKind::AutoInc)
                continue;
            names << m_fields[i].Name;
            marks << QStringLiteral("?");
            bound << int(i);
        }
        QSqlQuery query =
            gateway.Prepare(QStringLiteral("insert into %1 (%2) values (%3)").arg(m_tableName, names.join(','), marks.join(',')));
        for (int i : bound)
            query.addBindValue(m_buffer[i]);
        telvora::SqlGateway::Run(query);
        for (qsizetype i = 0; i < m_fields.size(); ++i)
            if (m_fields[i].Kind == TFieldKind::AutoInc)
                m_buffer[i] = query.lastInsertId().toInt();
        m_modified = false;
        setState(TState::Browse);
        if (m_fetched) {
            // The row is inserted in key order so the cache matches a fresh fetch: with ids 3 and
            // 8 cached, a new id 5 goes to position 1.
            const int row = m_keyIndex >= 0 ? sortedPosition(m_buffer[m_keyIndex]) : int(m_rows.size());
            emit aboutToInsertRow(row);
            m_rows.insert(row, m_buffer);
            emit rowInserted(row);
            setCurrent(row);
        } else {
            // If rows were never fetched, the new row is not cached; the later fetchAll finds it
            // by its key and makes it current.
            m_recNo = -1;
            m_eof = false;
            emit bufferChanged();
        }
    } else {
        if (m_keyIndex < 0)
            throw telvora::Error(QStringLiteral("Table %1 has no key field.").arg(m_tableName));
        QStringList sets;
        QList<int> changed;
        for (qsizetype i = 0; i < m_fields.size(); ++i) {
            // Only columns whose value or nullness changed are written; with no change, nothing is
            // written but the cursor still returns to Browse.
            if (m_buffer[i] == m_original[i] && m_buffer[i].isNull() == m_original[i].isNull())
                continue;
            sets << m_fields[i].Name + QStringLiteral(" = ?");
            changed << int(i);
        }
        if (!changed.isEmpty()) {
            QSqlQuery query = gateway.Prepare(QStringLiteral("update %1 set %2 where id = ?").arg(m_tableName, sets.join(',')));
            for (int i : changed)
                query.addBindValue(m_buffer[i]);
            // The row is found by its original key, so an edit that changes the id still updates
            // the right record.
            query.addBindValue(m_original[m_keyIndex]);
            telvora::SqlGateway::Run(query);
        }
        m_modified = false;
        setState(TState::Browse);
        // m_recNo is -1 if the rows were fetched again during the edit, and then there is no
        // cached row to patch.
        if (m_recNo >= 0) {
            m_rows[m_recNo] = m_buffer;
            emit rowChanged(m_recNo);
        }
        emit bufferChanged();
    }
    raise(AfterPost);
}

void TTableCursor::Cancel()
{
    if (m_state != TState::Insert && m_state != TState::Edit)
        return;
    // For a cancelled insert, this brings back the row that was current before Insert; m_recNo did
    // not change.
    m_buffer = m_original;
    m_modified = false;
    setState(TState::Browse);
    emit bufferChanged();
    raise(AfterCancel);
}

void TTableCursor::Delete()
{
    // A pending edit or insert is dropped, not posted, before the delete.
    Cancel();
    ensureFetched();
    if (m_recNo < 0)
        throw telvora::Error(QStringLiteral("Cannot delete: the dataset %1 is empty.").arg(m_tableName));
    if (m_keyIndex < 0)
        throw telvora::Error(QStringLiteral("Table %1 has no key field.").arg(m_tableName));
    raise(BeforeDelete);
    telvora::SqlGateway(m_connectionName)
        .Run(QStringLiteral("delete from %1 where id = ?").arg(m_tableName), {m_rows[m_recNo][m_keyIndex]});
    const int row = m_recNo;
    emit aboutToRemoveRow(row);
    m_rows.removeAt(row);
    emit rowRemoved(row);
    // The next row becomes current; deleting the last row makes the new last row current, and
    // deleting the only row leaves no current row.
    setCurrent(qMin(row, int(m_rows.size()) - 1));
    raise(AfterDelete);
}

void TTableCursor::RefreshRecord()
{
    // This runs only in Browse, so pending edits are never overwritten.
    if (m_state != TState::Browse || m_keyIndex < 0 || m_buffer[m_keyIndex].isNull())
        return;
    QSqlQuery query = telvora::SqlGateway(m_connectionName)
                          .Run(QStringLiteral("select %1 from %2 where id = ?").arg(selectList(), m_tableName),
                               {m_buffer[m_keyIndex]});
    // It raises when the row is no longer in the table.
    if (!query.next())
        throw telvora::Error(QStringLiteral("Record not found in %1.").arg(m_tableName));
    m_buffer = readRow(query);
    if (m_recNo >= 0) {
        m_rows[m_recNo] = m_buffer;
        emit rowChanged(m_recNo);
    }
    emit bufferChanged();
    raise(AfterRowRequest);
}

void TTableCursor::raise(const TEvent& event)
{
    // An unset handler is skipped.
    if (event)
        event(*this);
}
