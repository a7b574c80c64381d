#include "ui/TelvoraForm.h"

#include "core/ChatConversation.h"
#include "base/Error.h"
#include "ui/AccountStateStrip.h"
#include "ui/ErrorReport.h"
#include "ui/HealthBar.h"
#include "ui/StorageBanner.h"
#include "ui/FrChat.h"
#include "ui/MessageEdit.h"
#include "ui/FrChats.h"
#include "ui/FrInfo.h"
#include "ui/FrLog.h"
#include "ui/FrNewServer.h"
#include "ui/TlsSettingsBox.h"
#include "ui/FrSearch.h"
#include "ui/FrServers.h"
#include "ui/Lang.h"
#include "ui/MainTabControl.h"
#include "ui/Welcome.h"
#include "ui/ChatItemDelegate.h"
#include "ui/Notifier.h"
#include "ui/Tray.h"
#include "core/AccountHealth.h"
#include "ui/PlainText.h"
#include "core/UnreadTotal.h"
#include "base/OutsideText.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPixmap>
#include <QShortcut>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QWidget* bar(const QString& name, QWidget* parent)
{
    auto* widget = new QWidget(parent);
    widget->setObjectName(name);
    widget->setFixedHeight(48);
    widget->setAutoFillBackground(true);
    return widget;
}

QLabel* picture(const QString& name, const QImage& image, QWidget* parent)
{
    auto* label = telvora::ui::PlainLabel({}, parent);
    label->setObjectName(name);
    label->setFixedSize(24, 24);
    label->setPixmap(QPixmap::fromImage(image));
    label->hide();
    return label;
}

} // namespace

TtelvoraForm::TtelvoraForm(QWidget* parent, const QLocale& locale)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("telvoraForm"));
    // The language is chosen once, before any control takes its text.
    m_lang = new TLang(this);
    m_lang->Apply(locale);

    setWindowTitle(TLang::Text("Ostrival telvora"));
    resize(FirstSize);

    m_header = bar(QStringLiteral("Header"), this);
    auto* title = new telvora::ui::TElidedLabel(m_header);
    title->SetFullText(TLang::Text("OSTRIVAL TELVORA"));
    m_label1 = title;
    m_label1->setObjectName(QStringLiteral("Label1"));
    m_label1->setAlignment(Qt::AlignCenter);
    QFont bold = m_label1->font();
    bold.setBold(true);
    m_label1->setFont(bold);
    m_sbNewServer = new QToolButton(m_header);
    m_sbNewServer->setObjectName(QStringLiteral("sbNewServer"));
    m_sbNewServer->setText(TLang::Text("Add Server"));
    // As wide as its caption needs in any language and font: a fixed width cut it.
    m_sbNewServer->setMinimumWidth(m_sbNewServer->sizeHint().width());
    m_sbNewServer->setAutoRaise(true);
    m_sbNewServer->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    // Hidden on the other tabs, it keeps its place: the title stays where it is.
    QSizePolicy keepPlace = m_sbNewServer->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    m_sbNewServer->setSizePolicy(keepPlace);
    m_sbNewServer->hide();
    connect(m_sbNewServer, &QToolButton::clicked, this, &TtelvoraForm::sbNewServerClick);
    m_sbSearch = new QToolButton(m_header);
    m_sbSearch->setObjectName(QStringLiteral("sbSearch"));
    m_sbSearch->setText(TLang::Text("Search"));
    m_sbSearch->setAutoRaise(true);
    m_sbSearch->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    // As wide as the button on the other side, so the title between them stays centred.
    m_sbSearch->setFixedWidth(m_sbNewServer->width());
    connect(m_sbSearch, &QToolButton::clicked, this, &TtelvoraForm::OpenSearch);
    // Side by side, never over each other: in a narrow window the title gives
    // way (cut with "…"), not the buttons.
    auto* header = new QHBoxLayout(m_header);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(0);
    header->addWidget(m_sbSearch);
    header->addWidget(m_label1, 1);
    header->addWidget(m_sbNewServer);
    m_searchAction = new QAction(this);
    m_searchAction->setObjectName(QStringLiteral("SearchAction"));
    m_searchAction->setShortcut(QKeySequence::Find);
    m_searchAction->setShortcutContext(Qt::WindowShortcut);
    connect(m_searchAction, &QAction::triggered, this, &TtelvoraForm::OpenSearch);
    addAction(m_searchAction);

    m_tabs = new TMainTabControl(this);
    m_tabs->setObjectName(QStringLiteral("MainTabControl"));
    m_tabs->SetTabHeight(49);
    m_infoTab = m_tabs->AddTab(QStringLiteral("InfoTab"), TLang::Text("INFOS"), true);
    m_chatsTab = m_tabs->AddTab(QStringLiteral("ChatsTab"), TLang::Text("CHATS"), true);
    m_serversTab = m_tabs->AddTab(QStringLiteral("ServersTab"), TLang::Text("SERVERS"), true);
    m_newServerTab = m_tabs->AddTab(QStringLiteral("NewServerTab"), TLang::Text("NEWSERVER"), false);
    m_logTab = m_tabs->AddTab(QStringLiteral("LogTab"), TLang::Text("LOG"), true);
    m_chatTab = m_tabs->AddTab(QStringLiteral("ChatTab"), TLang::Text("CHAT"), false);
    m_tabs->SetActiveTab(m_logTab);
    // Tab walks the header from left to right, then the tab strip.
    QWidget::setTabOrder(m_sbSearch, m_sbNewServer);
    QWidget::setTabOrder(m_sbNewServer, m_tabs->TabBar());
    m_tabs->OnChange = [this](TMainTabControl&) { MainTabControlChange(); };

    m_footer = bar(QStringLiteral("Footer"), this);
    // Qt 6.4 has no announcement event: a new message in the open chat is put
    // into this label, whose name change a screen reader hears. One pixel, so
    // it is "showing" for the accessibility tree without being seen.
    m_live = telvora::ui::PlainLabel({}, m_footer);
    m_live->setObjectName(QStringLiteral("LiveMessage"));
    m_live->setGeometry(0, 0, 1, 1);
    m_live->setAccessibleDescription(TLang::Text("New message"));

    m_previous = new QAction(this);
    m_previous->setObjectName(QStringLiteral("PreviousMainTabAction"));
    connect(m_previous, &QAction::triggered, m_tabs, &TMainTabControl::PreviousTab);
    m_next = new QAction(this);
    m_next->setObjectName(QStringLiteral("NextMainTabAction"));
    connect(m_next, &QAction::triggered, m_tabs, &TMainTabControl::NextTab);
    m_gestures = new TGestureManager(m_tabs, 80, this);
    m_gestures->SetAction(TGestureManager::TDirection::Left, m_previous);
    m_gestures->SetAction(TGestureManager::TDirection::Right, m_next);
    m_gestures->SetAction(TGestureManager::TDirection::Up, nullptr);
    m_gestures->OnGesture = [this](QObject& sender, TGestureManager::TDirection direction, bool& handled) {
        MainTabControlGesture(sender, direction, handled);
    };

    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The header with the bar that says when servers are offline right beneath it.
    m_healthBar = new THealthBar(m_core.Health(), this);
    auto* top = new QVBoxLayout;
    top->setSpacing(0);
    top->addWidget(m_header);
    top->addWidget(m_healthBar);
    layout->addLayout(top, 0, 0);
    layout->addWidget(m_tabs, 1, 0);
    layout->addWidget(m_footer, 2, 0);
    layout->addWidget(new TStorageBanner(m_core, this), 3, 0);
    layout->addWidget(new TLogFileBanner(m_core, this), 4, 0);
    layout->setRowStretch(1, 1);

    connect(&m_core, &TTelvoraCore::chatCreated, this, [this](TChatConversation* c) { ChatFrame(c); });
    connect(&m_core, &TTelvoraCore::userMessage, this, &TtelvoraForm::showMessage);
    connect(&m_core, &TTelvoraCore::chatClosed, this, &TtelvoraForm::dropChatFrame);
    connect(&m_core, &TTelvoraCore::chatMessageReceived, this, &TtelvoraForm::NotifyMessage);
    // Keys: Esc goes back; Ctrl+Tab and Ctrl+Shift+Tab go round the visible
    // tabs, Ctrl+1 … 4 choose one, only while no editor, conversation or search covers them.
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, &TtelvoraForm::goBack);
    const auto tabKey = [this](QKeySequence keys, std::function<void(TMainTabControl&)> move) {
        connect(new QShortcut(keys, this), &QShortcut::activated, this, [this, move = std::move(move)] {
            if (m_tabs->isEnabled())
                move(*m_tabs);
        });
    };
    tabKey(QKeySequence(Qt::CTRL | Qt::Key_Tab), [](TMainTabControl& tabs) { tabs.CycleTab(+1); });
    tabKey(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), [](TMainTabControl& tabs) { tabs.CycleTab(-1); });
    tabKey(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab), [](TMainTabControl& tabs) { tabs.CycleTab(-1); });
    // Ctrl+1 … Ctrl+4: the strip's tabs by their place.
    const Qt::Key digits[] = {Qt::Key_1, Qt::Key_2, Qt::Key_3, Qt::Key_4};
    for (int n = 0; n < 4; ++n)
        tabKey(QKeySequence(Qt::CTRL | digits[n]), [n](TMainTabControl& tabs) { tabs.SetStripTab(n); });
    // Ctrl+Q quits from wherever the focus is: the road of closing the window,
    // also when closing would only hide it in the tray.
    m_quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    m_quit->setObjectName(QStringLiteral("QuitShortcut"));
    m_quit->setContext(Qt::ApplicationShortcut);
    connect(m_quit, &QShortcut::activated, this, &TtelvoraForm::Quit);
    m_notifier = new TNotifier(this);
    connect(m_notifier, &TNotifier::activated, this, &TtelvoraForm::OpenChatByID);
    TrayAvailable = &TTray::Available;
}

TtelvoraForm::~TtelvoraForm()
{
    FormDestroy();
    // The screens show the core's tables and models: take them down while those still exist.
    const auto screens = findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    qDeleteAll(screens);
}

void TtelvoraForm::FormCreate()
{
    // The search index is opened once the window is on the screen (finishStart).
    m_core.OpenStore(true);
    placeWindow();
    CreateFrames();
    m_core.StartMqtts();
    m_created = true;
}

void TtelvoraForm::StopConnections()
{
    if (!m_created || m_disconnected)
        return;
    m_disconnected = true;
    m_core.StopMqtts();
}

void TtelvoraForm::FormDestroy()
{
    if (!m_created || m_destroyed)
        return;
    m_destroyed = true;
    rememberPlace();
    StopConnections();
    m_core.FreeRegistries();
    m_core.CloseStore();
}

QRect TtelvoraForm::PlaceWindow(const QRect& saved, const QList<QRect>& areas, QSize wanted, QSize minimum,
                                const QMargins& frame)
{
    const auto fit = [&](QSize size, const QRect& area) {
        const QSize room = area.marginsRemoved(frame).size().expandedTo(QSize(1, 1));
        return size.boundedTo(room).expandedTo(minimum.boundedTo(room));
    };
    if (saved.isValid()) {
        for (const QRect& area : areas) {
            if (!area.contains(saved.center()))
                continue;
            const QRect inner = area.marginsRemoved(frame);
            QRect place(saved.topLeft(), fit(saved.size(), area));
            // Wholly inside, so its frame and title bar can be reached.
            place.moveLeft(qBound(inner.left(), place.left(), qMax(inner.left(), inner.right() - place.width() + 1)));
            place.moveTop(qBound(inner.top(), place.top(), qMax(inner.top(), inner.bottom() - place.height() + 1)));
            return place;
        }
    }
    if (areas.isEmpty())
        return QRect(QPoint(), wanted.expandedTo(minimum));
    const QRect inner = areas.first().marginsRemoved(frame);
    QRect place(QPoint(), fit(wanted, areas.first()));
    place.moveCenter(inner.center());
    return place;
}

namespace {

// Room for a window manager's frame before the window has one: a title bar and thin edges.
constexpr QMargins kFrameGuess{4, 32, 4, 4};

} // namespace

void TtelvoraForm::placeWindow()
{
    QRect saved;
    const QStringList parts = m_core.Activity().Setting(QString::fromLatin1(PlaceSetting)).split(QLatin1Char(','));
    if (parts.size() == 4) {
        int v[4] = {};
        bool ok = true;
        for (int i = 0; i < 4 && ok; ++i)
            v[i] = parts[i].trimmed().toInt(&ok);
        if (ok && v[2] > 0 && v[3] > 0 && v[2] <= 100000 && v[3] <= 100000)
            saved = QRect(v[0], v[1], v[2], v[3]);
    }
    QList<QRect> areas;
    if (QScreen* primary = QGuiApplication::primaryScreen())
        areas << primary->availableGeometry();
    for (QScreen* screen : QGuiApplication::screens())
        if (screen != QGuiApplication::primaryScreen())
            areas << screen->availableGeometry();
    const QMargins frame = frameGeometry() == geometry() ? kFrameGuess
        : QMargins(geometry().left() - frameGeometry().left(), geometry().top() - frameGeometry().top(),
                   frameGeometry().right() - geometry().right(), frameGeometry().bottom() - geometry().bottom());
    const QRect place = PlaceWindow(saved, areas, FirstSize, minimumSizeHint(), frame);
    if (areas.isEmpty())
        resize(place.size()); // no screen to place it on: the window system decides
    else
        setGeometry(place);
}

void TtelvoraForm::rememberPlace()
{
    // Only a window that was on the screen has a place worth keeping.
    if (!m_created || !m_painted)
        return;
    const QRect place = isMaximized() || isFullScreen() ? normalGeometry() : geometry();
    if (!place.isValid())
        return;
    try {
        m_core.Activity().SetSetting(QString::fromLatin1(PlaceSetting), QStringLiteral("%1,%2,%3,%4")
                                                                           .arg(place.x())
                                                                           .arg(place.y())
                                                                           .arg(place.width())
                                                                           .arg(place.height()));
    } catch (const std::exception& error) {
        // The next start opens at the first size; nothing else depends on it.
        qWarning("the window's place was not kept: %s", error.what());
    }
}

void TtelvoraForm::placeOverTabs(QWidget* overlay)
{
    // Same grid cell as the tab control, on top of it: the overlay covers the
    // tab area and, with the header hidden, the header's place too.
    static_cast<QGridLayout*>(layout())->addWidget(overlay, 1, 0);
    overlay->raise();
    // Hidden, it still counts for the window's smallest size: the window is as
    // narrow as its widest screen allows, and never grows when an overlay opens.
    QSizePolicy policy = overlay->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    overlay->setSizePolicy(policy);
}

void TtelvoraForm::CreateFrames()
{
    m_frServers = new TFrServers(*m_core.Accounts().Model());
    m_serversTab->layout()->addWidget(m_frServers);
    m_frServers->OnOpenAccount = [this](TFrServers&) { OpenAccount(); };
    m_frServers->ShowHealth(m_core.Health(), *m_healthBar);
    m_frServers->OnReconnect = [this](const QString& id) { m_core.Accounts().ReconnectNow(id); };

    m_welcome = new TWelcome;
    m_logTab->layout()->addWidget(m_welcome);
    m_welcome->OnAddServer = [this] { sbNewServerClick(); };
    m_frLog = new TFrLog(m_core.LogBook());
    m_logTab->layout()->addWidget(m_frLog);
    QAbstractItemModel* accounts = m_frServers->Model();
    connect(accounts, &QAbstractItemModel::rowsInserted, this, &TtelvoraForm::updateWelcome);
    connect(accounts, &QAbstractItemModel::rowsRemoved, this, &TtelvoraForm::updateWelcome);
    connect(accounts, &QAbstractItemModel::modelReset, this, &TtelvoraForm::updateWelcome);
    updateWelcome();

    m_unread = new TUnreadTotal(m_core.FDMemChats(), m_core.Activity(), this);
    connect(m_unread, &TUnreadTotal::changed, this, &TtelvoraForm::updateChatsBadge);
    updateChatsBadge();
}

void TtelvoraForm::createListFrames()
{
    // Their tabs are hidden at start (the log shows first): built right after
    // the first paint, before any input reaches the window.
    if (m_frInfo || !m_frServers)
        return;
    // Over each list, while an account is not online: how old what it shows is.
    const auto ageLine = [](const QString& name, QWidget* tab) {
        QLabel* line = telvora::ui::PlainLabel({}, tab);
        line->setObjectName(name);
        line->setAlignment(Qt::AlignCenter);
        line->setWordWrap(true);
        line->setContentsMargins(6, 3, 6, 3);
        line->hide();
        tab->layout()->addWidget(line);
        return line;
    };
    m_infosAge = ageLine(QStringLiteral("InfosAge"), m_infoTab);
    m_frInfo = new TFrInfo(m_core.FDMemInfos());
    m_infoTab->layout()->addWidget(m_frInfo);

    m_chatsAge = ageLine(QStringLiteral("ChatsAge"), m_chatsTab);
    m_frChats = new TFrChats(m_core.FDMemChats());
    m_chatsTab->layout()->addWidget(m_frChats);
    connect(&m_core, &TTelvoraCore::listsChanged, this, &TtelvoraForm::updateListsAge);
    connect(&m_core.Health(), &TAccountHealth::changed, this, &TtelvoraForm::updateListsAge);
    connect(&m_core.Accounts(), &telvora::Accounts::changed, this, &TtelvoraForm::updateListsAge);
    connect(&m_core.Accounts(), &telvora::Accounts::removed, this, &TtelvoraForm::updateListsAge);
    updateListsAge();
    // The kept lists were shown before the tab could carry their badge.
    updateChatsBadge();
    m_frChats->OnOpenChat = [this](TFrChats&) { OpenChat(); };
    m_frChats->ShowActivity(m_core.Activity());
    m_frChats->SetUndelivered([this](const QString& chatId) { return m_core.HasUndelivered(chatId); });
    connect(&m_core, &TTelvoraCore::undeliveredChanged, m_frChats, [this] { m_frChats->MarksChanged(); });
    // A screen reader's words for a chat row: what the delegate paints, as a sentence.
    m_core.FDMemChats().SetAccessibleText([this](int row) { return spokenChat(row); });
    m_frChats->ListView1()->setAccessibleName(TLang::Text("Chats"));
    m_frInfo->findChild<QListView*>()->setAccessibleName(TLang::Text("Infos"));
}

QString TtelvoraForm::spokenChat(int row)
{
    TMemTable& chats = m_core.FDMemChats();
    const QString name = chats.Value(row, QStringLiteral("fullname")).toString().trimmed();
    const TChatSummary summary = m_core.Activity().Summary(chats.Value(row, QStringLiteral("id")).toString());
    const QString last = TChatItemDelegate::FirstLine(summary.LastText);
    if (summary.Unread > 0)
        return TLang::Text("%1, %2 unread, last: %3").arg(name, QString::number(summary.Unread), last);
    if (!last.isEmpty())
        return TLang::Text("%1, last: %2").arg(name, last);
    return name;
}

TfrNewServer* TtelvoraForm::editorFrame()
{
    if (m_frNewServer || !m_frServers)
        return m_frNewServer;
    m_frNewServer = new TfrNewServer(m_core.Accounts(), this);
    m_frNewServer->hide();
    placeOverTabs(m_frNewServer);
    m_frNewServer->OnClose = [this](TfrNewServer&) { CloseEditor(); };
    m_accountState = new TAccountStateStrip(m_core.Health(), *m_healthBar);
    m_frNewServer->AddFooter(m_accountState);
    m_accountState->OnReconnect = [this](const QString& id) { m_core.Accounts().ReconnectNow(id); };
    m_frNewServer->UnsentOf = [this](const QString& id) { return m_core.UnsentCount(id); };
    return m_frNewServer;
}

TFrSearch* TtelvoraForm::searchFrame()
{
    if (m_frSearch || !m_frServers)
        return m_frSearch;
    m_core.OpenSearchLater();
    m_frSearch = new TFrSearch(m_core.Search(), [this] { return m_frLog ? m_frLog->Lines() : QStringList(); }, this);
    m_frSearch->hide();
    placeOverTabs(m_frSearch);
    m_frSearch->OnBack = [this](TFrSearch&) { CloseSearch(); };
    m_frSearch->OnOpen = [this](TFrSearch&, const TSearchResult& result) { OpenSearchResult(result); };
    return m_frSearch;
}

bool TtelvoraForm::event(QEvent* event)
{
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::Paint && !m_painted) {
        m_painted = true;
        // Queued: runs once this frame is on the screen, not inside its paint.
        QMetaObject::invokeMethod(this, &TtelvoraForm::finishStart, Qt::QueuedConnection);
    }
    return handled;
}

void TtelvoraForm::finishStart()
{
    // The hidden screens are ready before the user can ask for them, in one
    // step of the event loop each.
    // A screen that cannot be built now is tried again when it is asked for.
    const auto later = [this](std::function<void()> step) {
        QMetaObject::invokeMethod(this, [step = std::move(step)] {
            try {
                step();
            } catch (const std::exception& e) {
                qWarning("after the first paint: %s", e.what());
            }
        }, Qt::QueuedConnection);
    };
    later([this] { createListFrames(); });
    later([this] { m_core.OpenSearchLater(); });
    later([this] { editorFrame(); });
    later([this] { searchFrame(); });
    // Hidden, drawn with a painter: nothing the first frame shows.
    later([this] {
        m_imageIn = picture(QStringLiteral("ImageIn"), TTelvoraCore::ImageIn(), this);
        m_imageOut = picture(QStringLiteral("Imageout"), TTelvoraCore::Imageout(), this);
    });
    if (AfterFirstPaint)
        later(AfterFirstPaint);
    // After the program's icon is read (AfterFirstPaint sets it).
    later([this] { createTray(); });
    later([this] { m_startFinished = true; });
}

void TtelvoraForm::OpenSearch()
{
    if (!searchFrame() || (m_frNewServer && m_frNewServer->isVisible()))
        return;
    if (!m_frSearch->isVisible()) {
        m_headerBeforeSearch = m_header->isVisible();
        m_header->hide();
        m_tabs->setEnabled(false);
        m_frSearch->show();
    }
    m_frSearch->raise();
    m_frSearch->Start();
}

void TtelvoraForm::CloseSearch()
{
    if (!m_frSearch || !m_frSearch->isVisible())
        return;
    m_frSearch->hide();
    m_header->setVisible(m_headerBeforeSearch);
    QWidget* tab = m_tabs->ActiveTab();
    m_tabs->setEnabled(tab != m_newServerTab && tab != m_chatTab);
}

void TtelvoraForm::OpenSearchResult(const TSearchResult& result)
{
    try {
        if (result.Kind == TSearchResult::TKind::Chat) {
            TChatConversation* conversation = m_core.GetChatFrameByID(result.ChatID, result.AccountID);
            if (!conversation)
                return;
            CloseSearch();
            const int row = m_core.FDMemChats().IndexOf(QStringLiteral("id"), result.ChatID);
            if (row >= 0)
                m_core.FDMemChats().SetRecNo(row);
            for (const QPointer<TFrChat>& frame : std::as_const(m_chatFrames))
                if (frame)
                    frame->hide();
            m_searchedChat = conversation;
            if (m_tabs->ActiveTab() == m_chatTab)
                MainTabControlChange();
            else
                m_tabs->SetActiveTab(m_chatTab);
            m_searchedChat = nullptr;
            conversation->ShowAround(result.RowId);
        } else if (result.Kind == TSearchResult::TKind::Info) {
            CloseSearch();
            m_header->show();
            m_tabs->SetActiveTab(m_infoTab);
            const int row = m_core.FDMemInfos().IndexOf(QStringLiteral("ID"), result.InfoID);
            if (row >= 0 && m_frInfo) {
                const QModelIndex index = m_frInfo->ListView1()->model()->index(row, 0);
                m_frInfo->ListView1()->setCurrentIndex(index);
                m_frInfo->ListView1()->scrollTo(index, QAbstractItemView::PositionAtCenter);
            }
        } else {
            CloseSearch();
            m_header->show();
            m_tabs->SetActiveTab(m_logTab);
            if (m_frLog)
                m_frLog->ShowLine(result.LogLine);
        }
    } catch (const telvora::Error& error) {
        telvora::ReportError(this, error.message());
    } catch (const std::exception& error) {
        telvora::ReportError(this, QString::fromUtf8(error.what()));
    }
}

void TtelvoraForm::MainTabControlChange()
{
    QWidget* tab = m_tabs->ActiveTab();
    // The editor and a conversation cover the tab control but leave it in the
    // focus chain: keys reaching the strip or a list beneath would switch tabs
    // or move the account cursor behind the user's back.
    m_tabs->setEnabled(tab != m_newServerTab && tab != m_chatTab);
    if (tab != m_chatTab)
        m_core.Activity().SetShownChat(QString());
    if (tab == m_newServerTab) {
        m_header->hide();
        if (m_frNewServer) {
            m_frNewServer->show();
            m_frNewServer->raise();
            m_frNewServer->edHost()->setFocus();
        }
    } else if (tab == m_serversTab) {
        m_sbNewServer->show();
    } else if (tab == m_chatTab) {
        m_header->hide();
        TFrChat* frame = nullptr;
        TChatConversation* conversation = nullptr;
        // A history that cannot be read is shown as an error; the program goes on.
        try {
            conversation = m_searchedChat ? m_searchedChat.data()
                         : m_chatToOpen ? m_chatToOpen.data()
                                        : m_core.GetChatFrame();
            m_chatToOpen = nullptr;
            frame = ChatFrame(conversation);
        } catch (const std::exception& error) {
            m_chatToOpen = nullptr;
            telvora::ReportError(this, QString::fromUtf8(error.what()));
        }
        if (!frame) {
            // Nothing to open: do not leave the user on an empty screen without a header.
            m_tabs->SetActiveTab(m_chatsTab);
            return;
        }
        frame->show();
        frame->raise();
        frame->EditLine()->setFocus();
        // A search places its result itself; any other open shows the message
        // a notification announced, else the first unread one, else the newest,
        // never the stretch an earlier jump left behind. Asked before looking
        // at the chat marks it read.
        const qint64 announced = std::exchange(m_openAtRow, 0);
        if (!m_searchedChat)
            positionAtOpen(*frame, announced);
        lookAtChat(conversation->ChatID);
    } else if (tab == m_chatsTab) {
        m_header->show();
        // The conversation tab is never in the strip, so there is nothing more to hide.
    } else {
        m_sbNewServer->hide();
    }
}

QString TtelvoraForm::ListsAgeText(const TTelvoraCore::TListsAge& age)
{
    if (!age.Offline)
        return {};
    if (!age.Updated.isValid())
        return TLang::Text("offline — nothing received yet");
    // The time alone today; with its date on an earlier day.
    const QString when = age.Updated.date() == QDate::currentDate()
        ? age.Updated.toString(QStringLiteral("HH:mm"))
        : age.Updated.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    return TLang::Text("offline — last updated %1").arg(when);
}

void TtelvoraForm::updateListsAge()
{
    const auto show = [](QLabel* line, const QString& text) {
        if (!line)
            return;
        line->setText(text);
        line->setVisible(!text.isEmpty());
    };
    show(m_infosAge, ListsAgeText(m_core.ListsAge(true)));
    show(m_chatsAge, ListsAgeText(m_core.ListsAge(false)));
}

void TtelvoraForm::positionAtOpen(TFrChat& frame, qint64 announced)
{
    TChatConversation* conversation = frame.Conversation();
    if (!conversation)
        return;
    const qint64 row = announced > 0 ? announced : m_core.Activity().FirstUnread(conversation->ChatID);
    if (row <= 0) {
        frame.ScrollToLast();
        return;
    }
    try {
        conversation->ShowAround(row);
    } catch (const std::exception& error) {
        telvora::ReportError(this, QString::fromUtf8(error.what()));
        frame.ScrollToLast();
        return;
    }
    // The unread ones follow the first: it goes to the top, they fill the view below it.
    const int at = announced > 0 ? -1 : conversation->Bubbles().RowOf(row);
    if (at >= 0)
        frame.Bubbles()->scrollTo(conversation->Bubbles().index(at), QAbstractItemView::PositionAtTop);
}

void TtelvoraForm::MainTabControlGesture(QObject& Sender, TGestureManager::TDirection Direction, bool& Handled)
{
    Q_UNUSED(Sender)
    Q_UNUSED(Direction)
    // Left unhandled, so the gesture's tab action runs.
    Handled = false;
}

void TtelvoraForm::sbNewServerClick()
{
    if (!editorFrame())
        return;
    m_tabs->SetActiveTab(m_newServerTab);
    m_frNewServer->spDelete()->hide();
    m_frNewServer->spSave()->setText(TLang::Text("ADD ACCOUNT"));
    m_accountState->ShowAccount({});
    m_frNewServer->StartNew();
}

void TtelvoraForm::OpenAccount()
{
    if (!editorFrame())
        return;
    m_tabs->SetActiveTab(m_newServerTab);
    m_frNewServer->spDelete()->show();
    m_frNewServer->spSave()->setText(TLang::Text("SAVE"));
    const QString id = m_frServers->CurrentId();
    try {
        if (!m_frNewServer->Open(id))
            return; // gone meanwhile: the editor closed again
    } catch (const telvora::Error& error) {
        m_frNewServer->ShowError(error.message());
    }
    m_accountState->ShowAccount(id);
}

void TtelvoraForm::CloseEditor()
{
    m_header->show();
    m_tabs->SetActiveTab(m_serversTab);
    if (m_frNewServer)
        m_frNewServer->hide();
}

void TtelvoraForm::OpenChat()
{
    m_tabs->SetActiveTab(m_chatTab);
}

TFrChat* TtelvoraForm::ChatFrame(TChatConversation* conversation)
{
    if (!conversation)
        return nullptr;
    if (TFrChat* frame = m_chatFrames.value(conversation))
        return frame;
    auto* frame = new TFrChat(*conversation, this);
    frame->hide();
    placeOverTabs(frame);
    frame->OnSend = [this](TFrChat& sender, const QString& text) {
        TChatConversation* c = sender.Conversation();
        if (!c)
            return;
        // A message that was not stored is still the user's: it stays in the edit line.
        try {
            m_core.ksChatSendButtonClick(*c, text);
        } catch (const telvora::Error& error) {
            // Looked up before the values go in.
            const QString shown = error.message() == QLatin1String(TTelvoraCore::MessageTooLarge)
                ? TLang::Text(TTelvoraCore::MessageTooLarge)
                : TLang::Text("The message was not stored: %1").arg(error.message());
            telvora::ReportError(this, shown);
            return;
        } catch (const std::exception& error) {
            telvora::ReportError(this, QString::fromUtf8(error.what()));
            return;
        }
        sender.ShowSent();
    };
    frame->OnBack = [this](TFrChat&) { m_tabs->SetActiveTab(m_chatsTab); };
    frame->OnRetry = [this](TFrChat&, qint64 rowId) { m_core.RetryOutgoing(rowId); };
    m_chatFrames.insert(conversation, frame);
    return frame;
}

void TtelvoraForm::updateWelcome()
{
    m_welcome->setVisible(m_frServers->Model()->rowCount() == 0);
}

void TtelvoraForm::showMessage(const QString& raw)
{
    const QString text = TLang::Shown(raw);
    if (m_frNewServer && m_frNewServer->isVisible())
        m_frNewServer->ShowError(text);
    else
        telvora::ReportError(this, text);
}

TFrChat* TtelvoraForm::shownChatFrame() const
{
    if (m_tabs->ActiveTab() != m_chatTab)
        return nullptr;
    for (const QPointer<TFrChat>& frame : m_chatFrames)
        if (frame && frame->isVisible())
            return frame;
    return nullptr;
}

void TtelvoraForm::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::ActivationChange)
        return;
    // The user looks at a conversation only while the window is active: what
    // arrives meanwhile stays unread until they come back to it.
    TFrChat* frame = shownChatFrame();
    if (frame && frame->Conversation() && isActiveWindow()) {
        lookAtChat(frame->Conversation()->ChatID);
    } else if (!isActiveWindow()) {
        m_core.Activity().SetShownChat(QString());
    }
}

void TtelvoraForm::lookAtChat(const QString& chatID)
{
    m_core.Activity().SetShownChat(chatID);
    m_announced.remove(chatID);
    // Read here, so its notice on the desktop has done its work.
    if (m_notifier)
        m_notifier->Withdraw(chatID);
}

void TtelvoraForm::createTray()
{
    if (m_tray)
        return;
    m_tray = new TTray(*this, [this] {
        QStringList lines;
        try {
            for (const telvora::Account& account : m_core.Accounts().All()) {
                const QString name = telvora::text::Isolate(account.username) + QLatin1Char('@') +
                                     telvora::text::Isolate(account.host) + QLatin1Char(':') +
                                     QString::number(account.portOrZero());
                lines << TLang::Text("%1: %2").arg(name, THealthBar::StateText(m_core.Health().State(account.id)));
            }
        } catch (const telvora::Error& error) {
            qWarning("tray menu: %s", qPrintable(error.message()));
        }
        return lines;
    }, this);
    m_tray->SetIcon(QApplication::windowIcon());
    m_tray->OnQuit = [this] { Quit(); };
    connect(&m_core.Health(), &TAccountHealth::changed, m_tray, &TTray::AccountsChanged);
    connect(&m_core.Accounts(), &telvora::Accounts::removed, m_tray, &TTray::AccountsChanged);
    connect(&m_core.Accounts(), &telvora::Accounts::changed, m_tray, &TTray::AccountsChanged);
    updateChatsBadge();
}

void TtelvoraForm::Quit()
{
    m_quitting = true;
    close();
    // A window already hidden in the tray is closed without a close event of its own.
    QCoreApplication::quit();
}

void TtelvoraForm::closeEvent(QCloseEvent* event)
{
    // Its place is remembered whether it closes or goes to the tray.
    rememberPlace();
    // Kept in the tray only where there is one to bring it back from.
    if (!m_quitting && m_tray && TrayAvailable && TrayAvailable() && m_core.Activity().KeepInTray()) {
        event->ignore();
        hide();
        return;
    }
    QWidget::closeEvent(event);
}

void TtelvoraForm::updateChatsBadge()
{
    const int total = m_unread ? m_unread->Total() : 0;
    if (m_tray)
        m_tray->SetUnread(total);
    if (!m_frChats)
        return;
    m_tabs->SetBadge(m_chatsTab, total > 0 ? TChatItemDelegate::BadgeText(total) : QString());
}

void TtelvoraForm::dropChatFrame(TChatConversation* conversation)
{
    if (m_chatToOpen == conversation)
        m_chatToOpen = nullptr;
    const TFrChat* onScreen = shownChatFrame();
    QPointer<TFrChat> frame = m_chatFrames.take(conversation);
    if (!frame)
        return;
    const bool shown = frame == onScreen;
    frame->hide();
    frame->deleteLater();
    if (shown)
        m_tabs->SetActiveTab(m_chatsTab);
}

void TtelvoraForm::NotifyMessage(const QString& accountID, const QString& chatID, const QString& userName,
                                 const QString& text)
{
    if (TFrChat* frame = shownChatFrame(); frame && frame->Conversation() && frame->Conversation()->ChatID == chatID) {
        // QLabel::setText raises the name change itself.
        m_live->setText(TLang::Text("New message from %1: %2")
                            .arg(telvora::text::Isolate(userName), TChatItemDelegate::FirstLine(text)));
    }
    const QString shown = m_core.Activity().ShownChat();
    if (isActiveWindow() && shown == chatID)
        return;
    if (!m_core.Activity().NotificationsEnabled())
        return;
    const int row = m_core.FDMemChats().IndexOf(QStringLiteral("id"), chatID);
    QString title = row >= 0 ? m_core.FDMemChats().Value(row, QStringLiteral("fullname")).toString().trimmed() : QString();
    if (title.isEmpty()) {
        TChatConversation* conversation = m_core.Chats() ? m_core.Chats()->Find(chatID) : nullptr;
        title = conversation ? conversation->Title() : telvora::text::Isolate(chatID.section(QLatin1Char(':'), 0, 0));
    }
    // The message just stored is the chat's newest: a click on the notice shows it.
    const qint64 rowId = m_core.Activity().Summary(chatID).LastId;
    if (rowId > 0)
        m_announced.insert(chatID, rowId);
    m_notifier->Show(title, telvora::text::Isolate(userName) + QStringLiteral(": ") + TChatItemDelegate::FirstLine(text),
                     chatID, accountID);
}

void TtelvoraForm::OpenChatByID(const QString& chatID, const QString& accountID)
{
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
    if (m_tabs->ActiveTab() == m_newServerTab)
        return;
    try {
        m_openAtRow = m_announced.take(chatID);
        TMemTable& chats = m_core.FDMemChats();
        const int row = chats.IndexOf(QStringLiteral("id"), chatID);
        if (row >= 0)
            chats.SetRecNo(row);
        else
            m_chatToOpen = m_core.GetChatFrameByID(chatID, accountID);
        if (m_tabs->ActiveTab() == m_chatTab) {
            // Another conversation is on screen: it makes way for this one.
            if (TFrChat* frame = shownChatFrame())
                frame->hide();
            MainTabControlChange();
        } else {
            OpenChat();
        }
    } catch (const telvora::Error& error) {
        telvora::ReportError(this, error.message());
    }
}

void TtelvoraForm::goBack()
{
    // The search screen lies over everything else: Esc closes it first.
    if (m_frSearch && m_frSearch->isVisible()) {
        CloseSearch();
        return;
    }
    QWidget* tab = m_tabs->ActiveTab();
    if (tab == m_newServerTab && m_frNewServer)
        m_frNewServer->CancelByKey();
    else if (TFrChat* frame = shownChatFrame())
        frame->SpeedButton1Click();
}
