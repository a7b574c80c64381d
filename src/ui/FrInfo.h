#pragma once

#include <QWidget>

class QAbstractItemModel;
class QListView;
class TListItemDelegate;
class TMemTable;

// The info screen: every info received, grouped under header rows showing its caption.
class TFrInfo : public QWidget {
    Q_OBJECT
public:
    explicit TFrInfo(TMemTable& infos, QWidget* parent = nullptr);

    QListView* ListView1() const { return m_list; }
    TListItemDelegate* Delegate() const { return m_delegate; }

private:
    QListView* m_list;
    TListItemDelegate* m_delegate;
};
