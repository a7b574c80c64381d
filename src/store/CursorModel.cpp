#include "store/CursorModel.h"

#include "store/TableCursor.h"

#include <exception>

TCursorModel::TCursorModel(TTableCursor* cursor, QObject* parent)
    : QAbstractTableModel(parent)
    , m_cursor(cursor)
{
    // The cursor tells before it changes its rows, so each change is announced
    // while the model still shows the rows as they were.
    connect(cursor, &TTableCursor::aboutToReset, this, [this] { beginResetModel(); });
    connect(cursor, &TTableCursor::reset, this, [this] { endResetModel(); });
    connect(cursor, &TTableCursor::aboutToInsertRow, this, [this](int row) { beginInsertRows({}, row, row); });
    connect(cursor, &TTableCursor::rowInserted, this, [this] { endInsertRows(); });
    connect(cursor, &TTableCursor::aboutToRemoveRow, this, [this](int row) { beginRemoveRows({}, row, row); });
    connect(cursor, &TTableCursor::rowRemoved, this, [this] { endRemoveRows(); });
    connect(cursor, &TTableCursor::rowChanged, this, [this](int row) {
        emit dataChanged(index(row, 0), index(row, columnCount() - 1));
    });
}

int TCursorModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid() || !m_cursor || !m_cursor->Active())
        return 0;
    try {
        return m_cursor->RecordCount();
    } catch (const std::exception&) {
        // Rows that cannot be fetched are none to a view; the user action that
        // touches the cursor next reports the error.
        return 0;
    }
}

int TCursorModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() || !m_cursor ? 0 : int(m_cursor->Fields().size());
}

QVariant TCursorModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.model() != this || !m_cursor || (role != Qt::DisplayRole && role != Qt::EditRole))
        return {};
    if (index.row() >= rowCount())
        return {};
    return m_cursor->Row(index.row()).value(index.column());
}

QVariant TCursorModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && m_cursor && section >= 0 && section < m_cursor->Fields().size())
        return m_cursor->Fields()[section].Name;
    return QAbstractTableModel::headerData(section, orientation, role);
}

int TCursorModel::column(const QString& fieldName) const
{
    return m_cursor ? m_cursor->FieldIndex(fieldName) : -1;
}
