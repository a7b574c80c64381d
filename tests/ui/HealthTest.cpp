// The accounts' connection states in the window, the first screen without an
// account, and an info read in full.
#include "UiFixture.h"

#include "core/MemTable.h"
#include "ui/AccountStateStrip.h"
#include "ui/FrInfo.h"
#include "ui/FrLog.h"
#include "ui/HealthBar.h"
#include "ui/InfoView.h"
#include "ui/ServerItemDelegate.h"
#include "ui/Welcome.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QListView>
#include <QScopeGuard>
#include <QPushButton>
#include <QTextBrowser>

namespace {

using Phase = TAccountHealth::TPhase;

// A raw socket error with a bracketed source prefix; Readable cuts that prefix off, leaving
// "Connection refused" (checked at 78), and the tests below use it as the reason for each failed
// connection.
const QString kRefused = QStringLiteral("[TMQTTSocket.Initialize] : Connection refused");

// Helpers that read, by account id, the fake client, the row in the servers list, the text that
// row shows and the text of the health bar.
class Health : public UiFixture {
protected:
    // The cast holds only because the fixture gives each account a FakeMqttClient; Find is keyed
    // by the account id.
    FakeMqttClient* client(const QString& id) { return static_cast<FakeMqttClient*>(core().Mqtts()->Find(id)); }
    // The row of an account: rows follow the ids, which are new each run.
    int rowOf(const QString& id)
    {
        const QAbstractItemModel* model = form->FrServers()->Model();
        // Rows are matched through the delegate's "id" field, since a row's position says nothing
        // about which account it holds.
        for (int row = 0; row < model->rowCount(); ++row)
            if (TListItemDelegate::Field(model->index(row, 0), QStringLiteral("id")).toString() == id)
                return row;
        // The failure is recorded but the test goes on; the -1 then makes an invalid model index
        // for the caller.
        ADD_FAILURE() << "no row for " << id.toStdString();
        return -1;
    }
    QString rowState(const QString& id)
    {
        // The state exactly as the row's delegate words it, read from the model index and not from
        // the painted pixels.
        return form->FrServers()->HealthDelegate()->StateText(form->FrServers()->Model()->index(rowOf(id), 0));
    }
    // A hidden bar reads as an empty string, so one comparison covers both "hidden" and "empty";
    // isVisibleTo checks against the form and so works without the window on screen.
    QString bar() { return form->HealthBar()->isVisibleTo(form.get()) ? form->HealthBar()->FullText() : QString(); }
};

// Checks the wording alone: StateText gets a fixed now, so no window, clock or client is involved.
TEST(HealthText, eachStateInEnglish)
{
    const QDateTime now(QDate(2026, 3, 2), QTime(14, 5, 0));
    // Each case is a state (phase, since, reason, next try) with its English text. A next try 6200
    // ms ahead reads "7 s", so a part second counts as a whole one, and one 300 ms past reads "0
    // s".
    const struct {
        TAccountHealth::TState state;
        const char* text;
    } cases[] = {
        {{Phase::Connecting, {}, {}, {}}, "connecting"},
        {{Phase::Online, QDateTime(QDate(2026, 3, 2), QTime(14, 2, 40)), {}, {}}, "online since 14:02"},
        {{Phase::Offline, {}, QStringLiteral("Connection refused"), now.addMSecs(6200)},
         "offline — Connection refused — next try in 7 s"},
        // Due, or overdue while the attempt starts: never a negative count.
        {{Phase::Offline, {}, QStringLiteral("Connection refused"), now.addMSecs(-300)},
         "offline — Connection refused — next try in 0 s"},
        {{Phase::Offline, {}, {}, {}}, "offline — no connection"},
        {{Phase::Off, {}, {}, {}}, "switched off"},
        {{Phase::Off, {}, QStringLiteral("NOT AUTHORISED"), {}}, "switched off — NOT AUTHORISED"},
    };
    // Every case is checked against the same now, so each countdown depends only on its own next
    // try.
    for (const auto& c : cases)
        EXPECT_EQ(THealthBar::StateText(c.state, now), QString::fromUtf8(c.text));
    // SummaryText takes offline and total: a total of one uses "server", and zero offline gives an
    // empty text.
    EXPECT_EQ(THealthBar::SummaryText(1, 2), QStringLiteral("1 of 2 servers offline"));
    EXPECT_EQ(THealthBar::SummaryText(1, 1), QStringLiteral("1 of 1 server offline"));
    EXPECT_EQ(THealthBar::SummaryText(0, 2), QString());
    EXPECT_EQ(TAccountHealth::Readable(kRefused), QStringLiteral("Connection refused"));
    // A message with no bracketed prefix passes through Readable unchanged.
    EXPECT_EQ(TAccountHealth::Readable(QStringLiteral("Timed out: no CONNACK within 10 s.")),
              QStringLiteral("Timed out: no CONNACK within 10 s."));
}

TEST_F(Health, rowsAndBarFollowEachAccountLive)
{
    EXPECT_EQ(bar(), QString()) << "no account, nothing offline";
    // A new account starts out connecting, and that counts as offline, so the bar reads 2 of 2
    // before either client has reported.
    const QString a = addAccount(QStringLiteral("10.0.0.1"), QStringLiteral("1883"), QStringLiteral("anna"));
    const QString b = addAccount(QStringLiteral("10.0.0.2"), QStringLiteral("1883"), QStringLiteral("bert"));
    // The servers list is shown before its rows are read.
    activate(form->ServersTab());
    EXPECT_EQ(rowState(a), QStringLiteral("connecting"));
    EXPECT_EQ(rowState(b), QStringLiteral("connecting"));
    EXPECT_EQ(bar(), QStringLiteral("2 of 2 servers offline"));

    // The health's own clock, driven: its moments are exact.
    QDateTime now(QDate(2026, 3, 2), QTime(14, 2, 40));
    // The lambda captures now by reference, so each later change to now is the time the health
    // records from then on.
    core().Health().SetClock([&now] { return now; });
    // Resets the clock to the default on every exit from the test, including an assertion that
    // returns early.
    const auto restoreClock = qScopeGuard([&] { core().Health().SetClock({}); });
    client(a)->goOnline();
    // The second argument is the delay in milliseconds to the next attempt: 60000 gives a NextTry
    // of now plus 60 s (checked at 101).
    client(b)->fail(kRefused, 60000);
    EXPECT_EQ(rowState(a), QStringLiteral("online since 14:02"));
    EXPECT_EQ(core().Health().State(a).Since, now);
    EXPECT_EQ(core().Health().State(b).NextTry, now.addSecs(60));
    // Only the prefix is compared; the count of seconds is left out.
    EXPECT_TRUE(rowState(b).startsWith(QStringLiteral("offline — Connection refused — next try in "))) << rowState(b).toStdString();
    EXPECT_EQ(bar(), QStringLiteral("1 of 2 servers offline"));
    // Without this flush the failure line would not yet be in the log view.
    form->FrLog()->ShowPending(); // the log view takes new lines once per frame
    const QStringList failed = form->findChild<QPlainTextEdit*>(QStringLiteral("mmLog"))->toPlainText().split(QLatin1Char('\n')).filter(QStringLiteral("Connection failed: Connection refused"));
    // Exactly one matching line: the failure is logged once, and that line names host:port(user).
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed[0].contains(QStringLiteral(" 10.0.0.2:1883(bert) : Connection failed: Connection refused")));

    // Online over TLS is told apart from online in the clear.
    const QDateTime aOnline = now;
    // Moving 90 s on makes b's online moment differ from a's, so the two Since values can be told
    // apart.
    now = now.addSecs(90);
    // TLS is set before going online, since Secure is read from the client when the state is
    // reported (119).
    client(b)->tls.enabled = true;
    client(b)->goOnline();
    EXPECT_EQ(core().Health().State(b).Since, now);
    // A second report for a's unchanged connection must not reset Since to the new now.
    core().OnState(*client(a));
    EXPECT_EQ(core().Health().State(a).Since, aOnline) << "the same connection keeps its moment";
    EXPECT_EQ(bar(), QString());
    EXPECT_FALSE(form->HealthBar()->isVisibleTo(form.get()));
    EXPECT_TRUE(core().Health().State(b).Secure);
    EXPECT_FALSE(core().Health().State(a).Secure);
    // Rendering the tab runs the delegate's painting for a secure row and for a plain online row.
    form->ServersTab()->grab(); // paints both rows

    // Lost, then switched off: the bar comes back and the row says which.
    client(a)->fail(QStringLiteral("Timed out: nothing received within 15 s of PINGREQ."), 10000);
    // A reason with no bracketed prefix appears in the row exactly as the client gave it.
    EXPECT_TRUE(rowState(a).startsWith(QStringLiteral("offline — Timed out: nothing received within 15 s of PINGREQ. — next try in ")));
    client(b)->Activate(false);
    // Activate(false) alone is not enough: the core learns the new state only through OnState. b
    // was online since its refusal, so no reason follows "switched off".
    core().OnState(*client(b));
    EXPECT_EQ(rowState(b), QStringLiteral("switched off"));
    // Switched off counts as offline in the bar.
    EXPECT_EQ(bar(), QStringLiteral("2 of 2 servers offline"));

    // A deleted account no longer counts.
    servers().SetRecNo(rowOf(b));
    // The record is chosen by its row first, so Delete removes b; the bar's total drops to one.
    servers().Delete();
    EXPECT_EQ(bar(), QStringLiteral("1 of 1 server offline"));
}

// The objects of the window's thread that hold a running timer: the window's
// tree and the core's parts, which are not its children.
static QStringList runningTimers(TtelvoraForm& form)
{
    // The core's parts are listed as extra roots because they are not children of the form and
    // findChildren would miss them.
    TTelvoraCore& core = form.Core();
    QList<QObject*> roots{&form, &core, &core.Incoming(), &core.Search(), &core.Outbox(), &core.LogBook(), &core.Health(),
                          &core.Storage()};
    QStringList out;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    for (QObject* root : roots) {
        // findChildren searches all levels, but it leaves out the root, which is added first.
        QList<QObject*> objects = root->findChildren<QObject*>();
        objects.prepend(root);
        for (QObject* o : objects) {
            // Each timer is one line naming the class, object name, parent class and interval,
            // which is the text the assertion at 181 searches for.
            for (const QAbstractEventDispatcher::TimerInfo& t : dispatcher->registeredTimers(o))
                out << QStringLiteral("%1 %2 (%3, every %4 ms)")
                           .arg(QString::fromLatin1(o->metaObject()->className()), o->objectName(),
                                o->parent() ? QString::fromLatin1(o->parent()->metaObject()->className()) : QString())
                           .arg(t.interval);
        }
    }
    // An empty list means no timer runs on these objects.
    return out;
}

// At rest (every account online, nothing arriving) no timer of the window's
// thread runs but the storage's quiet check; the health's countdown runs while
// an account waits for its next attempt, and stops once all are online again.
TEST_F(Health, atRestNoTimerRunsAndTheCountdownOnlyWhileAnAccountWaitsForItsNextTry)
{
    const QString a = addAccount(QStringLiteral("10.0.0.1"), QStringLiteral("1883"), QStringLiteral("anna"));
    const QString b = addAccount(QStringLiteral("10.0.0.2"), QStringLiteral("1883"), QStringLiteral("bert"));
    activate(form->ServersTab());
    client(a)->goOnline();
    client(b)->goOnline();
    EXPECT_FALSE(form->HealthBar()->Ticking());
    // Waits up to 5000 ms for the list to empty; on failure the leftover timers are printed.
    EXPECT_TRUE(QTest::qWaitFor([&] { return runningTimers(*form).isEmpty(); }, 5000))
        << runningTimers(*form).join(QLatin1Char('\n')).toStdString();
    // The storage's next check is further away than FileCheckMs.
    EXPECT_GT(core().Storage().NextCheckInMs(), TTelvoraCore::FileCheckMs) << "only the quiet check is planned";

    // Offline without a planned attempt: nothing counts down.
    client(b)->fail(kRefused, -1);
    // A delay of -1 plans no attempt: the account counts as offline, yet there is nothing to count
    // down.
    EXPECT_EQ(bar(), QStringLiteral("1 of 2 servers offline"));
    EXPECT_FALSE(form->HealthBar()->Ticking());
    client(b)->fail(kRefused, 30000);
    EXPECT_TRUE(form->HealthBar()->Ticking());
    // The countdown is the health bar's own timer, once a second.
    EXPECT_TRUE(runningTimers(*form).join(QLatin1Char('\n')).contains(QStringLiteral("(THealthBar, every 1000 ms)")))
        << runningTimers(*form).join(QLatin1Char('\n')).toStdString();
    client(a)->fail(kRefused, 30000);
    client(b)->goOnline();
    // The countdown stops only when no account is left waiting; b going online while a still waits
    // keeps it on.
    EXPECT_TRUE(form->HealthBar()->Ticking()) << "one still waits";
    client(a)->goOnline();
    EXPECT_FALSE(form->HealthBar()->Ticking());
    EXPECT_TRUE(QTest::qWaitFor([&] { return runningTimers(*form).isEmpty(); }, 5000))
        << runningTimers(*form).join(QLatin1Char('\n')).toStdString();
}

TEST_F(Health, reconnectNowFromTheRowsMenuAndFromTheEditor)
{
    const QString a = addAccount(QStringLiteral("10.0.0.1"), QStringLiteral("1883"), QStringLiteral("anna"));
    const QString b = addAccount(QStringLiteral("10.0.0.2"), QStringLiteral("1883"), QStringLiteral("bert"));
    // No delay is passed here, so the reconnect is only ever started by hand.
    client(a)->fail(kRefused);
    client(b)->fail(kRefused);
    activate(form->ServersTab());
    QListView* list = form->FrServers()->ListView1();
    QAction* action = form->FrServers()->ReconnectAction();
    // The action sits on the list itself, and with ActionsContextMenu it is what a right click on
    // the list offers.
    ASSERT_TRUE(list->actions().contains(action));
    EXPECT_EQ(list->contextMenuPolicy(), Qt::ActionsContextMenu);
    EXPECT_EQ(action->text(), QStringLiteral("Reconnect now"));
    // The current index chooses the account that the action reconnects.
    list->setCurrentIndex(form->FrServers()->Model()->index(rowOf(b), 0));
    action->trigger();
    EXPECT_EQ(client(a)->reconnects, 0);
    EXPECT_EQ(client(b)->reconnects, 1);
    // A reconnect sets the row back to connecting at once.
    EXPECT_EQ(rowState(b), QStringLiteral("connecting"));

    // The editor of a stored account shows its state and reconnects it; a new one shows none.
    form->FrServers()->ListView1Click(form->FrServers()->Model()->index(rowOf(a), 0));
    TAccountStateStrip* strip = form->AccountState();
    // The strip appears for a stored account opened from its row.
    ASSERT_TRUE(strip->isVisibleTo(form.get()));
    EXPECT_TRUE(strip->StateLabel()->FullText().startsWith(QStringLiteral("offline — Connection refused")));
    strip->ReconnectButton()->click();
    EXPECT_EQ(client(a)->reconnects, 1);
    EXPECT_EQ(strip->StateLabel()->FullText(), QStringLiteral("connecting"));
    client(a)->goOnline();
    // Once online the button is disabled, although the strip stays.
    EXPECT_FALSE(strip->ReconnectButton()->isEnabled()) << "online: nothing to do";
    editor().spBack()->click();
    form->sbNewServerClick();
    // An account not yet saved has no state, so its editor hides the strip.
    EXPECT_FALSE(strip->isVisibleTo(form.get()));
    editor().spBack()->click();
}

TEST_F(Health, firstScreenWithoutAccountsLeadsToTheEditor)
{
    TWelcome* welcome = form->Welcome();
    // With no account stored, the window opens on the log tab with the welcome on top.
    EXPECT_EQ(activeTab(), QStringLiteral("LogTab"));
    ASSERT_FALSE(welcome->isHidden());
    EXPECT_EQ(welcome->AddServer()->text(), QStringLiteral("Add Server"));
    EXPECT_TRUE(welcome->Hint()->text().startsWith(QStringLiteral("To begin, add the account")));
    welcome->AddServer()->click();
    EXPECT_EQ(activeTab(), QStringLiteral("NewServerTab"));
    EXPECT_EQ(editor().spSave()->text(), QStringLiteral("ADD ACCOUNT"));
    editor().spBack()->click();
    // Going back from the editor without saving leaves the welcome in place.
    EXPECT_FALSE(welcome->isHidden()) << "cancelled: still no account";

    addAccount(QStringLiteral("10.0.0.1"), QStringLiteral("1883"), QStringLiteral("anna"));
    EXPECT_TRUE(welcome->isHidden());
    servers().Delete();
    // Deleting the only account brings the welcome back.
    EXPECT_FALSE(welcome->isHidden());

    // A later start with an account stored does not show it.
    addAccount(QStringLiteral("10.0.0.1"), QStringLiteral("1883"), QStringLiteral("anna"));
    // start builds a new window, so the check below reads form->Welcome() again rather than the
    // old welcome pointer.
    start(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_TRUE(form->Welcome()->isHidden());
}

TEST_F(Health, anInfoOfSeveralParagraphsOpensWhole)
{
    const QString text = QStringLiteral(
        "The server moves to a new machine on Saturday night, from 22:00 until about 02:00.\n\n"
        "While it moves, messages you write wait on this computer and go out once it is back. "
        "Infos and chats stay as they are.\n\n"
        "Questions go to the help desk, room 4.12, or to anyone of the operations team.");
    // This client is not one of the fixture's accounts; its id {A} is also part of the topic, and
    // OnMsg passes each delivery to the core.
    auto fake = std::make_unique<FakeMqttClient>();
    fake->SetClientID(QStringLiteral("{A}"));
    fake->OnMsg = [this](telvora::IMqttClient& s, const QString& t, const QByteArray& m, TMQTTQOSType q, bool r) {
        core().OnMsg(s, t, m, q, r);
    };
    const QString payload = QString::fromUtf8(
        QJsonDocument(QJsonObject{{"id", "move"}, {"info", text}, {"caption", "Maintenance"}}).toJson(QJsonDocument::Compact));
    fake->deliver(QStringLiteral("$Q/telvora/client/mqtt/{A}/info"), payload);
    activate(form->InfoTab());
    TFrInfo* info = form->FrInfo();
    ASSERT_EQ(info->ListView1()->model()->rowCount(), 1);

    const QModelIndex row = info->ListView1()->model()->index(0, 0);
    // A real click at the row's centre, so the list's click handling opens the info.
    QTest::mouseClick(info->ListView1()->viewport(), Qt::LeftButton, {}, info->ListView1()->visualRect(row).center());
    TInfoView* view = info->OpenedInfo();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(view->windowTitle(), QStringLiteral("Maintenance"));
    EXPECT_EQ(view->TextView()->toPlainText(), text);
    // Wrapped to the view's width: more lines on screen than paragraphs, no sideways scrolling.
    QTextDocument* doc = view->TextView()->document();
    int lines = 0;
    // Split at each \n, the three paragraphs and two blank lines make five blocks; more than five
    // lines in all means at least one paragraph wrapped.
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next())
        lines += block.layout()->lineCount();
    EXPECT_GT(lines, 5);
    EXPECT_FALSE(view->TextView()->horizontalScrollBar()->isVisible());
    view->close();
    // OpenedInfo turns null only after the close has been processed, so the test waits up to 2000
    // ms.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !info->OpenedInfo(); }, 2000));
}

TEST_F(Health, germanStatesAndBar)
{
    // The first screen's labels and the reconnect buttons are rows of the window's label table (LangTest).
    start(QLocale(QLocale::German, QLocale::Germany));

    const QString a = addAccount(QStringLiteral("10.0.0.1"), QStringLiteral("1883"), QStringLiteral("anna"));
    const QString b = addAccount(QStringLiteral("10.0.0.2"), QStringLiteral("1883"), QStringLiteral("bert"));
    EXPECT_EQ(rowState(a), QStringLiteral("verbindet"));
    client(a)->goOnline();
    // The same failure as in the English test, so the same states can be compared word for word in
    // German.
    client(b)->fail(kRefused, 60000);
    EXPECT_TRUE(rowState(a).startsWith(QStringLiteral("online seit ")));
    EXPECT_TRUE(rowState(b).startsWith(QStringLiteral("offline — Verbindung abgelehnt — nächster Versuch in "))) << rowState(b).toStdString();
    EXPECT_EQ(bar(), QStringLiteral("1 von 2 Servern offline"));
    client(b)->Activate(false);
    core().OnState(*client(b));
    // Unlike at 128, b never went online after its refusal, so the reason is still there once it
    // is switched off.
    EXPECT_EQ(rowState(b), QStringLiteral("ausgeschaltet — Verbindung abgelehnt")) << "the last reason stays readable";
    servers().SetRecNo(rowOf(a));
    servers().Delete();
    // German uses the singular "Server" when the total is one.
    EXPECT_EQ(bar(), QStringLiteral("1 von 1 Server offline"));
    // Without a next try the countdown is not shown, so no now is passed here.
    EXPECT_EQ(THealthBar::StateText({Phase::Offline, {}, {}, {}}), QStringLiteral("offline — keine Verbindung"));
    EXPECT_EQ(THealthBar::StateText({Phase::Off, {}, QStringLiteral("BAD LOGIN"), {}}), QStringLiteral("ausgeschaltet — BAD LOGIN"));
}

} // namespace
