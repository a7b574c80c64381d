#pragma once

#include "core/FakeMqttClient.h"
#include "core/TelvoraCore.h"
#include "store/TableCursor.h"
#include "support/TempHome.h"
#include "store/CursorModel.h"
#include "ui/FrNewServer.h"
#include "ui/FrServers.h"
#include "ui/MainTabControl.h"
#include "ui/TelvoraForm.h"

#include <QLabel>
#include <QLineEdit>
#include <QSqlQuery>
#include <QStringList>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

// A started main window on a private database, shown offscreen, with fake MQTT clients.
class UiFixture : public ::testing::Test {
protected:
    void SetUp() override { start(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void TearDown() override { form.reset(); }

    void start(const QLocale& locale)
    {
        form.reset();
        form = std::make_unique<TtelvoraForm>(nullptr, locale);
        form->Core().SetMqttClientFactory([] { return std::make_unique<FakeMqttClient>(); });
        form->FormCreate();
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        // As in the program: the search index and the hidden screens follow the first paint.
        ASSERT_TRUE(QTest::qWaitFor([this] { return form->StartFinished(); }, 5000));
    }

    TTelvoraCore& core() { return form->Core(); }
    TTableCursor& servers() { return core().FDServers(); }
    TfrNewServer& editor() { return *form->FrNewServer(); }
    QString activeTab() const { return form->MainTabControl()->ActiveTab()->objectName(); }
    void activate(QWidget* tab) { form->MainTabControl()->SetActiveTab(tab); }

    // Types into a box as a user would and completes its editing by leaving it
    // with Tab (Enter would save the whole account).
    void type(QLineEdit* box, const QString& text)
    {
        box->setFocus();
        box->selectAll();
        if (text.isEmpty())
            QTest::keyClick(box, Qt::Key_Backspace);
        else
            QTest::keyClicks(box, text);
        QTest::keyClick(box, Qt::Key_Tab);
    }

    // The stored accounts, read from the file: "id|host|port|username|password" in id order.
    QStringList rows()
    {
        QSqlQuery q(core().Database().FDConnection());
        EXPECT_TRUE(q.exec(QStringLiteral("select id, host, port, username, password from servers order by id")));
        QStringList out;
        while (q.next())
            out << QStringList{q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                               q.value(3).toString(), q.value(4).toString()}
                       .join(QLatin1Char('|'));
        return out;
    }

    // Adds an account through the editor; returns its id.
    QString addAccount(const QString& host, const QString& port, const QString& user)
    {
        form->sbNewServerClick();
        type(editor().edHost(), host);
        type(editor().edPort(), port);
        type(editor().edUsername(), user);
        type(editor().edPassword(), QStringLiteral("secret"));
        editor().spSave()->click();
        return servers().FieldByName(QStringLiteral("id")).toString();
    }

    telvora::test::TempHome home;
    std::unique_ptr<TtelvoraForm> form;
};
