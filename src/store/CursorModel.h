#pragma once

#include <QAbstractTableModel>
#include <QPointer>

class TTableCursor;

// A live table model over a table cursor: one column per declared field, rows in
// the cursor's order. It follows the cursor's inserts, changes and deletes.
class TCursorModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TCursorModel(TTableCursor* cursor, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    TTableCursor* cursor() const { return m_cursor; }
    // Column of a field, names compared without regard to case; -1 when absent.
    int column(const QString& fieldName) const;

private:
    QPointer<TTableCursor> m_cursor;
};
