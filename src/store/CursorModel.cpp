#include "store/CursorModel.h"

#include "store/TableCursor.h"

TCursorModel::TCursorModel(TTableCursor* cursor, QObject* parent)
    : QAbstractTableModel(parent)
    , m_cursor(cursor)
{
    connect(cursor, &TTableCursor::aboutToReset, this, [this] { beginResetModel(); });
    connect(cursor, &TTableCursor::reset, this, [this] { endResetModel(); });
    connect(cursor, &TTableCursor::rowInserted, this, [this](int row) {
        // The cursor has already inserted the row; announce it after the fact.
        beginInsertRows({}, row, row);
        endInsertRows();
    });
    connect(cursor, &TTableCursor::rowRemoved, this, [this](int row) {
        beginRemoveRows({}, row, row);
        endRemoveRows();
    });
    connect(cursor, &TTableCursor::rowChanged, this, [this](int row) {
        emit dataChanged(index(row, 0), index(row, columnCount() - 1));
    });
}

int TCursorModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid() || !m_cursor || !m_cursor->Active())
        return 0;
    return m_cursor->RecordCount();
}

int TCursorModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() || !m_cursor ? 0 : int(m_cursor->Fields().size());
}

QVariant TCursorModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || !m_cursor || (role != Qt::DisplayRole && role != Qt::EditRole))
        return {};
    const auto& row = m_cursor->Row(index.row());
    return row.value(index.column());
}

QVariant TCursorModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && m_cursor && section < m_cursor->Fields().size())
        return m_cursor->Fields()[section].Name;
    return QAbstractTableModel::headerData(section, orientation, role);
}

int TCursorModel::column(const QString& fieldName) const
{
    return m_cursor ? m_cursor->FieldIndex(fieldName) : -1;
}
