#include "ui/FrChats.h"

#include "store/MemTable.h"
#include "ui/ListItemDelegate.h"

#include <QListView>
#include <QVBoxLayout>

TFrChats::TFrChats(TMemTable& chats, QWidget* parent)
    : QWidget(parent)
    , m_chats(chats)
    , m_list(new QListView(this))
{
    setObjectName(QStringLiteral("FrChats"));
    m_list->setObjectName(QStringLiteral("ListView1"));
    m_list->setItemDelegate(new TListItemDelegate(QStringLiteral("fullname"), QStringLiteral("description"), this));
    m_list->setModel(&chats);
    m_list->setUniformItemSizes(true);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_list);
    connect(m_list->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                if (current.isValid())
                    m_chats.SetRecNo(current.row());
            });
    connect(m_list, &QListView::clicked, this, &TFrChats::ListView1Click);
}

void TFrChats::ListView1Click(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    m_chats.SetRecNo(index.row());
    if (OnOpenChat)
        OnOpenChat(*this);
}
