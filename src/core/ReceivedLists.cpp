#include "core/ReceivedLists.h"

#include "core/MessageRouter.h"
#include "base/OutsideText.h"

namespace {

TFieldDefs infoFields()
{
    return {
        {QStringLiteral("ID"), TFieldKind::String, 255, false},
        {QStringLiteral("InfoID"), TFieldKind::String, 255, false},
        {QStringLiteral("Info"), TFieldKind::LongText, 0, false},
        {QStringLiteral("Caption"), TFieldKind::LongText, 0, false},
        {QStringLiteral("begin"), TFieldKind::DateTime, 0, false},
        {QStringLiteral("end"), TFieldKind::DateTime, 0, false},
        {QStringLiteral("MQTTID"), TFieldKind::String, 255, false},
    };
}

TFieldDefs chatFields()
{
    return {
        {QStringLiteral("id"), TFieldKind::String, 255, false},
        {QStringLiteral("name"), TFieldKind::String, 255, false},
        {QStringLiteral("topic"), TFieldKind::String, 255, false},
        {QStringLiteral("description"), TFieldKind::LongText, 0, false},
        {QStringLiteral("fullname"), TFieldKind::String, 255, false},
        {QStringLiteral("mqttid"), TFieldKind::String, 255, false},
    };
}

} // namespace

TReceivedLists::TReceivedLists()
    : Infos(infoFields())
    , Chats(chatFields())
{
}

void TReceivedLists::FileInfo(const QString& mqttStr, const telvora::route::Info& info)
{
    const QString key = info.Id + mqttStr;
    TMemTable& t = Infos;
    if (t.Locate(QStringLiteral("ID"), key))
        t.Edit();
    else
        t.Append();
    t.SetFieldByName(QStringLiteral("ID"), key);
    t.SetFieldByName(QStringLiteral("InfoID"), info.Id);
    t.SetFieldByName(QStringLiteral("Info"), info.Text);
    t.SetFieldByName(QStringLiteral("Caption"), info.Caption);
    t.SetFieldByName(QStringLiteral("MQTTID"), mqttStr.trimmed());
    t.Post();
}

void TReceivedLists::FileChats(const QString& accountID, const QString& mqttStr, const telvora::route::ChatList& list)
{
    TMemTable& t = Chats;
    for (const telvora::route::ChatEntry& chat : list.Chats) {
        // Found rows are edited where they stand, without moving the list's selection.
        const int row = t.IndexOf(QStringLiteral("id"), chat.ChatID);
        const int current = t.RecNo();
        if (row >= 0) {
            t.SetRecNo(row);
            t.Edit();
        } else {
            t.Append();
        }
        t.SetFieldByName(QStringLiteral("id"), chat.ChatID);
        t.SetFieldByName(QStringLiteral("mqttid"), accountID);
        t.SetFieldByName(QStringLiteral("topic"), chat.Topic);
        t.SetFieldByName(QStringLiteral("name"), chat.Name);
        // The server's name meets our "host:port(user)": its direction stays its own.
        t.SetFieldByName(QStringLiteral("fullname"), telvora::text::Isolate(chat.Name) + mqttStr);
        t.SetFieldByName(QStringLiteral("description"), chat.Description);
        t.Post();
        if (current >= 0)
            t.SetRecNo(current);
    }
}
