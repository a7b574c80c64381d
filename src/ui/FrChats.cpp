/*
 * Shows the chat table in a list and keeps the table's current record in step with the list's
 * current row, so a click or an opening key sets the record before OnOpenChat runs. ShowActivity
 * replaces the delegate with one that draws each chat's activity summary and adds two option boxes
 * bound to the activity. SetUndelivered installs a mark test on the list's delegate, and
 * MarksChanged repaints the list so marks are read again.
 */
#include "ui/FrChats.h"

#include "core/MemTable.h"
#include "ui/ListItemDelegate.h"
#include "core/ChatActivity.h"
#include "ui/ChatItemDelegate.h"
#include "ui/ErrorReport.h"
#include "base/Error.h"
#include "ui/Lang.h"
#include "ui/ListKeys.h"

#include <QCheckBox>
#include <QLayout>

#include <QListView>
#include <QSystemTrayIcon>

TFrChats::TFrChats(TMemTable& chats, QWidget* parent)
    : QWidget(parent)
    , m_chats(chats)
    , m_list(new QListView(this))
{
    setObjectName(QStringLiteral("FrChats"));
    (new TListItemDelegate(QStringLiteral("fullname"), QStringLiteral("description"), this))->AttachTo(*m_list, chats, *this);
    m_list->setUniformItemSizes(true);
    // Keyboard moves change the table's record too, not only clicks.
    connect(m_list->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                if (current.isValid())
                    m_chats.SetRecNo(current.row());
            });
    connect(m_list, &QListView::clicked, this, &TFrChats::ListView1Click);
    // Opening keys take the same path as a click.
    telvora::ui::OpenOnKeys(*m_list, [this](const QModelIndex& index) { ListView1Click(index); });
}

void TFrChats::ListView1Click(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    m_chats.SetRecNo(index.row());
    if (OnOpenChat)
        OnOpenChat(*this);
}

void TFrChats::ShowActivity(TChatActivity& activity)
{
    // The summary callback holds `activity` by reference, so the activity must outlive this list.
    auto* delegate = new TChatItemDelegate([&activity](const QString& chatID) { return activity.Summary(chatID); }, this);
    // The undelivered mark stays with the list whichever delegate draws it.
    if (auto* before = qobject_cast<TListItemDelegate*>(m_list->itemDelegate()))
        delegate->Marked = before->Marked;
    m_list->setItemDelegate(delegate);
    connect(&activity, &TChatActivity::changed, m_list->viewport(), [this] { m_list->viewport()->update(); });

    m_notify = new QCheckBox(TLang::Text("Notify me of new messages"), this);
    m_notify->setObjectName(QStringLiteral("cbNotify"));
    m_notify->setStyleSheet(QStringLiteral("QCheckBox { padding: 6px 10px; }"));
    // Set before the toggled connection, so the initial state does not call
    // SetNotificationsEnabled.
    m_notify->setChecked(activity.NotificationsEnabled());
    layout()->addWidget(m_notify);
    connect(m_notify, &QCheckBox::toggled, this, [this, &activity](bool on) {
        // A failed change is reported, but the box stays as the user toggled it.
        try {
            activity.SetNotificationsEnabled(on);
        } catch (const telvora::Error& error) {
            telvora::ReportError(this, error.message());
        }
    });

    m_keepInTray = new QCheckBox(TLang::Text("Keep running in the tray when the window is closed"), this);
    m_keepInTray->setObjectName(QStringLiteral("cbKeepInTray"));
    m_keepInTray->setStyleSheet(m_notify->styleSheet());
    m_keepInTray->setChecked(activity.KeepInTray());
    // Without a tray a hidden window could not be brought back.
    m_keepInTray->setVisible(QSystemTrayIcon::isSystemTrayAvailable());
    layout()->addWidget(m_keepInTray);
    connect(m_keepInTray, &QCheckBox::toggled, this, [this, &activity](bool on) {
        try {
            activity.SetKeepInTray(on);
        } catch (const telvora::Error& error) {
            telvora::ReportError(this, error.message());
        }
    });
}

void TFrChats::SetUndelivered(std::function<bool(const QString& chatId)> undelivered)
{
    auto* delegate = qobject_cast<TListItemDelegate*>(m_list->itemDelegate());
    if (!delegate)
        return;
    delegate->Marked = [undelivered = std::move(undelivered)](const QModelIndex& index) {
        // A null predicate marks nothing; each row is tested by its id field.
        return undelivered && undelivered(TListItemDelegate::Field(index, QStringLiteral("id")).toString());
    };
    // Repaints at once, so the new marks show without waiting for another change.
    MarksChanged();
}

void TFrChats::MarksChanged()
{
    // Marks are read while painting, so a repaint of the viewport is enough.
    m_list->viewport()->update();
}
