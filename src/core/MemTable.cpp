#include "core/MemTable.h"

#include "base/Error.h"

#include <algorithm>

TMemTable::TMemTable(TFieldDefs fields, QObject* parent)
    : QAbstractListModel(parent)
    , m_fields(std::move(fields))
    , m_buffer(m_fields.size())
{
}

int TMemTable::FieldIndex(const QString& name) const
{
    for (qsizetype i = 0; i < m_fields.size(); ++i)
        if (m_fields[i].Name.compare(name, Qt::CaseInsensitive) == 0)
            return int(i);
    return -1;
}

int TMemTable::fieldOrThrow(const QString& name) const
{
    const int field = FieldIndex(name);
    if (field < 0)
        throw telvora::Error(QStringLiteral("Field '%1' not found.").arg(name));
    return field;
}

void TMemTable::setCurrent(int row)
{
    m_recNo = row;
    m_buffer = row >= 0 ? m_rows[row] : TRow(m_fields.size());
    emit currentChanged(row);
}

void TMemTable::SetRecNo(int row)
{
    if (m_state != TState::Browse)
        Post();
    if (row < 0 || row >= m_rows.size())
        return;
    setCurrent(row);
}

bool TMemTable::Locate(const QString& fieldName, const QVariant& value)
{
    const int row = IndexOf(fieldName, value);
    if (row < 0)
        return false;
    if (m_state != TState::Browse)
        Post();
    setCurrent(row);
    return true;
}

int TMemTable::IndexOf(const QString& fieldName, const QVariant& value) const
{
    const int field = fieldOrThrow(fieldName);
    const TIndex& index = indexOf(field);
    const auto bucket = index.constFind(value.toString());
    if (bucket == index.cend())
        return -1;
    for (const int row : *bucket)
        if (m_rows[row][field] == value)
            return row;
    return -1;
}

TMemTable::TIndex& TMemTable::indexOf(int field) const
{
    const auto found = m_indexes.find(field);
    if (found != m_indexes.end())
        return *found;
    TIndex& index = m_indexes[field];
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        index[m_rows[i][field].toString()].append(int(i));
    return index;
}

void TMemTable::indexAdd(TIndex& index, const QVariant& value, int row)
{
    QList<int>& rows = index[value.toString()];
    rows.insert(std::lower_bound(rows.begin(), rows.end(), row), row);
}

void TMemTable::indexRemove(TIndex& index, const QVariant& value, int row)
{
    const auto bucket = index.find(value.toString());
    if (bucket == index.end())
        return;
    bucket->removeOne(row);
    if (bucket->isEmpty())
        index.erase(bucket);
}

QVariant TMemTable::FieldByName(const QString& name) const
{
    return m_buffer[fieldOrThrow(name)];
}

void TMemTable::SetFieldByName(const QString& name, const QVariant& value)
{
    const int field = fieldOrThrow(name);
    if (m_state == TState::Browse)
        Edit();
    m_buffer[field] = value;
}

QVariant TMemTable::Value(int row, const QString& fieldName) const
{
    const int field = fieldOrThrow(fieldName);
    if (row < 0 || row >= m_rows.size())
        return {};
    return m_rows[row][field];
}

void TMemTable::Append()
{
    if (m_state != TState::Browse)
        Post();
    m_buffer = TRow(m_fields.size());
    m_state = TState::Insert;
}

void TMemTable::Edit()
{
    if (m_state != TState::Browse)
        return;
    if (m_recNo < 0)
        throw telvora::Error(QStringLiteral("Cannot edit: the table is empty."));
    m_state = TState::Edit;
}

void TMemTable::Post()
{
    if (m_state == TState::Insert) {
        const int row = int(m_rows.size());
        beginInsertRows({}, row, row);
        m_rows.append(m_buffer);
        for (auto it = m_indexes.begin(); it != m_indexes.end(); ++it)
            indexAdd(*it, m_buffer[it.key()], row);
        m_state = TState::Browse;
        endInsertRows();
        setCurrent(row);
    } else if (m_state == TState::Edit) {
        for (auto it = m_indexes.begin(); it != m_indexes.end(); ++it) {
            const QVariant& before = m_rows[m_recNo][it.key()];
            const QVariant& after = m_buffer[it.key()];
            if (before.toString() != after.toString()) {
                indexRemove(*it, before, m_recNo);
                indexAdd(*it, after, m_recNo);
            }
        }
        m_rows[m_recNo] = m_buffer;
        m_state = TState::Browse;
        const QModelIndex at = index(m_recNo);
        emit dataChanged(at, at);
    }
}

void TMemTable::Cancel()
{
    if (m_state == TState::Browse)
        return;
    m_state = TState::Browse;
    m_buffer = m_recNo >= 0 ? m_rows[m_recNo] : TRow(m_fields.size());
}

int TMemTable::RemoveWhere(const QString& fieldName, const QVariant& value)
{
    const int field = fieldOrThrow(fieldName);
    if (m_state != TState::Browse)
        Post();
    int removed = 0;
    int current = m_recNo;
    for (int row = int(m_rows.size()) - 1; row >= 0; --row) {
        if (m_rows[row][field] != value)
            continue;
        beginRemoveRows({}, row, row);
        m_rows.removeAt(row);
        endRemoveRows();
        ++removed;
        if (current == row)
            current = -1;
        else if (current > row)
            --current;
    }
    // Row numbers after the removed rows have moved: the indexes are built again on their next use.
    if (removed > 0)
        m_indexes.clear();
    if (removed > 0 && current != m_recNo)
        setCurrent(current);
    return removed;
}

int TMemTable::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant TMemTable::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size() || m_fields.isEmpty())
        return {};
    const TRow& row = m_rows[index.row()];
    if (role == Qt::DisplayRole)
        return row[0];
    if (role == Qt::AccessibleTextRole)
        return m_accessibleText ? QVariant(m_accessibleText(index.row())) : QVariant();
    const int field = role - Qt::UserRole - 1;
    if (field >= 0 && field < row.size())
        return row[field];
    return {};
}

QHash<int, QByteArray> TMemTable::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    for (qsizetype i = 0; i < m_fields.size(); ++i)
        names.insert(FieldRole(int(i)), m_fields[i].Name.toUtf8());
    return names;
}
