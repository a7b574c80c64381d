#include "ui/FrInfo.h"

#include "core/MemTable.h"
#include "ui/InfoView.h"
#include "ui/ListItemDelegate.h"
#include "ui/ListKeys.h"

#include <QListView>

TFrInfo::TFrInfo(TMemTable& infos, QWidget* parent)
    : QWidget(parent)
    , m_list(new QListView(this))
    , m_delegate(new TListItemDelegate(QStringLiteral("Info"), QStringLiteral("MQTTID"), this))
{
    setObjectName(QStringLiteral("FrInfo"));
    m_delegate->SetGroupField(QStringLiteral("Caption"));
    m_delegate->AttachTo(*m_list, infos, *this);
    // Rows under a header are taller, so sizes are not uniform; batched layout
    // keeps the view responsive while a long list is measured.
    m_list->setLayoutMode(QListView::Batched);
    m_list->setBatchSize(200);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);

    // A changed caption or a new or removed row can add or drop the header of
    // the row after it, so that row must be measured again.
    auto remeasure = [this](const QModelIndex& index) { emit m_delegate->sizeHintChanged(index); };
    connect(&infos, &QAbstractItemModel::dataChanged, this,
            [remeasure](const QModelIndex& topLeft) { remeasure(topLeft); });
    connect(&infos, &QAbstractItemModel::rowsRemoved, this,
            [remeasure, &infos](const QModelIndex&, int first) { remeasure(infos.index(first, 0)); });
    connect(m_list->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [&infos](const QModelIndex& current) {
                if (current.isValid())
                    infos.SetRecNo(current.row());
            });
    connect(m_list, &QListView::clicked, this, &TFrInfo::OpenInfo);
    telvora::ui::OpenOnKeys(*m_list, [this](const QModelIndex& index) { OpenInfo(index); });
}

TInfoView* TFrInfo::OpenInfo(const QModelIndex& index)
{
    if (!index.isValid())
        return nullptr;
    // One at a time: a second click shows the new info in place of the first.
    if (m_opened)
        m_opened->close();
    m_opened = new TInfoView(TListItemDelegate::Field(index, QStringLiteral("Caption")).toString(),
                             TListItemDelegate::Field(index, QStringLiteral("Info")).toString(), this);
    m_opened->open();
    return m_opened;
}
