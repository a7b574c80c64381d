#pragma once

#include "ui/InfoView.h"

#include <QPointer>
#include <QWidget>

class QAbstractItemModel;
class QListView;
class QModelIndex;
class TListItemDelegate;
class TMemTable;

// The info screen: every info received, grouped under header rows showing its
// caption; a row shows the info's first line, a click opens it in full.
class TFrInfo : public QWidget {
    Q_OBJECT
public:
    explicit TFrInfo(TMemTable& infos, QWidget* parent = nullptr);

    QListView* ListView1() const { return m_list; }
    TListItemDelegate* Delegate() const { return m_delegate; }

    // Opens the info of the row in full; the view closes itself. Null for no row.
    TInfoView* OpenInfo(const QModelIndex& index);
    // The info shown in full right now, if any.
    TInfoView* OpenedInfo() const { return m_opened; }

private:
    QListView* m_list;
    TListItemDelegate* m_delegate;
    QPointer<TInfoView> m_opened;
};
