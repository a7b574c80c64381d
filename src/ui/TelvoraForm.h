#pragma once

#include "core/TelvoraCore.h"
#include "ui/GestureManager.h"

#include <QHash>
#include <QLocale>
#include <QPointer>
#include <QWidget>

#include <functional>

class QAction;
class QLabel;
class QShortcut;
class QToolButton;
class TChatConversation;
class TFrChat;
class TFrChats;
class TUnreadTotal;
class TFrInfo;
class TFrLog;
class TFrSearch;
class TFrServers;
class THealthBar;
class TAccountStateStrip;
class TWelcome;
struct TSearchResult;
class TLang;
class TMainTabControl;
class TNotifier;
class TfrNewServer;
class TTray;

// The main window: a header bar, the tab control with one screen per tab, and a
// footer bar; the account editor and the conversations open over the tab area.
// `FormCreate` brings the system up in its fixed order and `FormDestroy` takes
// the connections down; the application core does the work.
class TtelvoraForm : public QWidget {
    Q_OBJECT
public:
    // `locale` decides the interface language; the platform's by default.
    explicit TtelvoraForm(QWidget* parent = nullptr, const QLocale& locale = QLocale::system());
    ~TtelvoraForm() override;

    // Runs the start-up sequence. A failing step raises (telvora::Error) and the
    // later steps do not run.
    void FormCreate();
    // The first part of the shutdown: what the connections have read is filed
    // and acknowledged, then they say goodbye (bounded). The program gives up
    // its profile after this, before the rest. Once; FormDestroy runs it too.
    void StopConnections();
    // Runs the shutdown sequence; called once, when the window goes away.
    void FormDestroy();

    // Creates the server list and the log (with its welcome) and places them;
    // the info and chat lists follow the first paint (createListFrames).
    void CreateFrames();

    // Reactions.
    void MainTabControlChange();
    void MainTabControlGesture(QObject& Sender, TGestureManager::TDirection Direction, bool& Handled);
    void sbNewServerClick();
    // The server list's click: the clicked account is already the current row.
    void OpenAccount();
    // Any editor button, once it is done with the account cursor.
    void CloseEditor();
    // The chat list's click: the clicked chat is already the current row.
    void OpenChat();

    // A notification's click: the window comes up with the chat open (unless the
    // account editor is open, which keeps what the user is typing).
    void OpenChatByID(const QString& chatID, const QString& accountID);
    // A stored chat message the user is not looking at: a desktop notification,
    // unless they are turned off.
    void NotifyMessage(const QString& accountID, const QString& chatID, const QString& userName,
                       const QString& text);
    TNotifier* Notifier() const { return m_notifier; }
    // Says a new message in the open chat to screen readers (its text changes).
    QLabel* LiveMessage() const { return m_live; }
    // The tray icon and its menu; built after the first paint, null before.
    TTray* Tray() const { return m_tray; }
    // Whether the desktop has a tray to keep the program in; tests stand in for one.
    std::function<bool()> TrayAvailable;
    // Ends the program, also when closing the window would only hide it.
    void Quit();
    // The search screen over everything (Ctrl+F, the header's search button);
    // not while the account editor is open.
    void OpenSearch();
    void CloseSearch();
    // Goes to a search result: a chat message in its conversation, an info, a log line.
    void OpenSearchResult(const TSearchResult& result);

    // The view of a conversation, created (hidden) on first need.
    TFrChat* ChatFrame(TChatConversation* conversation);

    TTelvoraCore& Core() { return m_core; }
    TLang* Lang() const { return m_lang; }
    QWidget* Header() const { return m_header; }
    QLabel* Label1() const { return m_label1; }
    QToolButton* sbNewServer() const { return m_sbNewServer; }
    TMainTabControl* MainTabControl() const { return m_tabs; }
    QWidget* Footer() const { return m_footer; }
    TGestureManager* GestureManager() const { return m_gestures; }
    QAction* PreviousMainTabAction() const { return m_previous; }
    QAction* NextMainTabAction() const { return m_next; }
    QWidget* InfoTab() const { return m_infoTab; }
    QWidget* ChatsTab() const { return m_chatsTab; }
    QWidget* ServersTab() const { return m_serversTab; }
    QWidget* NewServerTab() const { return m_newServerTab; }
    QWidget* LogTab() const { return m_logTab; }
    QWidget* ChatTab() const { return m_chatTab; }

    TFrServers* FrServers() const { return m_frServers; }
    // Built after the first paint, or at their first use if that comes sooner.
    TfrNewServer* FrNewServer() { return editorFrame(); }
    TFrLog* FrLog() const { return m_frLog; }
    TFrInfo* FrInfo() const { return m_frInfo; }
    TFrChats* FrChats() const { return m_frChats; }
    // The lines over INFOS and CHATS saying the list is what was last received
    // while an account is not online ("offline — last updated 14:02"); hidden otherwise.
    QLabel* InfosAge() const { return m_infosAge; }
    QLabel* ChatsAge() const { return m_chatsAge; }
    static QString ListsAgeText(const TTelvoraCore::TListsAge& age);
    THealthBar* HealthBar() const { return m_healthBar; }
    TWelcome* Welcome() const { return m_welcome; }
    TAccountStateStrip* AccountState() { return editorFrame() ? m_accountState : nullptr; }
    TFrSearch* FrSearch() { return searchFrame(); }
    QToolButton* sbSearch() const { return m_sbSearch; }
    QAction* SearchAction() const { return m_searchAction; }
    QShortcut* QuitShortcut() const { return m_quit; }

    // Runs once, from the event loop, after the window's first paint: what the
    // first frame does not show waits until then (the program's icon, for one).
    std::function<void()> AfterFirstPaint;
    // Whether the steps after the first paint (search index, hidden screens) have run.
    bool StartFinished() const { return m_startFinished; }

    // Where the window goes: `saved` (the place remembered) when an available
    // screen area still holds its middle, moved and cut to fit that area;
    // otherwise `wanted` cut to the first area, centred there. `frame` is the
    // room the window's frame takes around it. Never smaller than `minimum`
    // unless the area is.
    static QRect PlaceWindow(const QRect& saved, const QList<QRect>& areas, QSize wanted, QSize minimum,
                             const QMargins& frame);
    // The window's size on the first start, before the screen is known.
    static constexpr QSize FirstSize{384, 567};
    // The settings entry of the window's place ("x,y,width,height").
    static constexpr const char* PlaceSetting = "window-geometry";

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void placeOverTabs(QWidget* overlay);
    // Puts the window where it was last (or at its first size), before it is shown.
    void placeWindow();
    // Keeps the window's place for the next start.
    void rememberPlace();
    // The user now looks at this chat in the window.
    void lookAtChat(const QString& chatID);
    // Where a chat opened other than from search shows: the announced row (0: none), else its first unread message, else its newest.
    void positionAtOpen(TFrChat& frame, qint64 announced);
    TfrNewServer* editorFrame();
    TFrSearch* searchFrame();
    void finishStart();
    void createListFrames();
    void updateChatsBadge();
    void createTray();
    QString spokenChat(int row);
    void updateListsAge();
    // Esc: the editor cancels, a conversation goes back to the chat list.
    void goBack();
    void dropChatFrame(TChatConversation* conversation);
    // The conversation on screen; null when the chat tab is not active.
    TFrChat* shownChatFrame() const;
    void showMessage(const QString& text);
    // The first screen's help shows while no account is stored.
    void updateWelcome();

    TTelvoraCore m_core;
    TLang* m_lang = nullptr;
    QWidget* m_header = nullptr;
    QLabel* m_label1 = nullptr;
    QToolButton* m_sbNewServer = nullptr;
    TMainTabControl* m_tabs = nullptr;
    QWidget* m_footer = nullptr;
    TGestureManager* m_gestures = nullptr;
    QAction* m_previous = nullptr;
    QAction* m_next = nullptr;
    QWidget* m_infoTab = nullptr;
    QWidget* m_chatsTab = nullptr;
    QWidget* m_serversTab = nullptr;
    QWidget* m_newServerTab = nullptr;
    QWidget* m_logTab = nullptr;
    QWidget* m_chatTab = nullptr;
    QLabel* m_imageIn = nullptr;
    QLabel* m_imageOut = nullptr;

    TFrServers* m_frServers = nullptr;
    TfrNewServer* m_frNewServer = nullptr;
    TFrLog* m_frLog = nullptr;
    TFrInfo* m_frInfo = nullptr;
    TFrChats* m_frChats = nullptr;
    QLabel* m_infosAge = nullptr;
    QLabel* m_chatsAge = nullptr;
    THealthBar* m_healthBar = nullptr;
    TWelcome* m_welcome = nullptr;
    TAccountStateStrip* m_accountState = nullptr;
    TFrSearch* m_frSearch = nullptr;
    QToolButton* m_sbSearch = nullptr;
    QShortcut* m_quit = nullptr;
    QAction* m_searchAction = nullptr;
    bool m_headerBeforeSearch = true;
    // A conversation opened from a search result, shown instead of the chat list's current one.
    QPointer<TChatConversation> m_searchedChat;
    QHash<TChatConversation*, QPointer<TFrChat>> m_chatFrames;
    TNotifier* m_notifier = nullptr;
    // A chat to open that is not (or no longer) in the chat list.
    QPointer<TChatConversation> m_chatToOpen;
    // The row the next open shows (a notification's message), and per chat the row its notice announced.
    qint64 m_openAtRow = 0;
    QHash<QString, qint64> m_announced;
    TUnreadTotal* m_unread = nullptr;
    TTray* m_tray = nullptr;
    QLabel* m_live = nullptr;
    bool m_quitting = false;

    bool m_created = false;
    bool m_painted = false;
    bool m_startFinished = false;
    bool m_disconnected = false;
    bool m_destroyed = false;
};
