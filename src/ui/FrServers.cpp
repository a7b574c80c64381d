#include "ui/FrServers.h"

#include "store/CursorModel.h"
#include "store/TableCursor.h"
#include "ui/ListItemDelegate.h"

#include <QListView>
#include <QVBoxLayout>

TFrServers::TFrServers(TTableCursor& servers, QWidget* parent)
    : QWidget(parent)
    , m_servers(servers)
    , m_model(new TCursorModel(&servers, this))
    , m_list(new QListView(this))
{
    setObjectName(QStringLiteral("FrServers"));
    m_list->setObjectName(QStringLiteral("ListView1"));
    m_list->setItemDelegate(new TListItemDelegate(QStringLiteral("host"), QStringLiteral("username"), this));
    m_list->setModel(m_model);
    m_list->setUniformItemSizes(true);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_list);
    connect(m_list->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                // Moving a cursor posts what is pending; the editor owns that, so only browse here.
                if (current.isValid() && m_servers.State() == TTableCursor::TState::Browse)
                    m_servers.SetRecNo(current.row());
            });
    connect(m_list, &QListView::clicked, this, &TFrServers::ListView1Click);
}

void TFrServers::ListView1Click(const QModelIndex& index)
{
    if (!index.isValid() || m_servers.State() != TTableCursor::TState::Browse)
        return;
    m_servers.SetRecNo(index.row());
    if (OnOpenAccount)
        OnOpenAccount(*this);
}
