#include "ui/FrChats.h"

#include "store/MemTable.h"
#include "ui/ListItemDelegate.h"

#include <QListView>

TFrChats::TFrChats(TMemTable& chats, QWidget* parent)
    : QWidget(parent)
    , m_chats(chats)
    , m_list(new QListView(this))
{
    setObjectName(QStringLiteral("FrChats"));
    (new TListItemDelegate(QStringLiteral("fullname"), QStringLiteral("description"), this))->AttachTo(*m_list, chats, *this);
    m_list->setUniformItemSizes(true);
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
