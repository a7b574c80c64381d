// The packet and message stores, topic matching, and the small free functions
// of the client: pure values, no connection.
#include "mqtt/client/ClientID.h"
#include "mqtt/client/MQTTMessageStore.h"
#include "mqtt/client/MQTTPacketStore.h"
#include "mqtt/client/SetDup.h"
#include "mqtt/client/Subscriptions.h"
#include "mqtt/client/TopicMatch.h"

#include <gtest/gtest.h>

namespace {

// Collects each record's Retries in store order; the tests give every record a distinct Retries
// value, so this list shows which records remain and in what order.
QList<quint32> retriesOf(const TMQTTPacketStore& store)
{
    QList<quint32> out;
    for (const auto& p : store.List)
        out << quint32(p->Retries);
    return out;
}

// An empty store answers lookups with null and treats DelPacket and Clear as no-ops. Indexes -1
// and 1 both fall outside a one-record store, so GetItem yields null and SetItem leaves the store
// as it was.
TEST(PacketStore, outOfRangeIndexesYieldNullAndChangeNothing)
{
    TMQTTPacketStore store;
    EXPECT_EQ(store.Count(), 0);
    EXPECT_EQ(store.GetPacket(1), nullptr);
    store.DelPacket(1);
    store.Clear();
    EXPECT_EQ(store.Remove(nullptr), nullptr);

    TMQTTPacket* a = store.AddPacket(1, "A", 0, 60);
    for (int index : {-1, 1}) {
        EXPECT_EQ(store.GetItem(index), nullptr) << index;
        auto spare = std::make_unique<TMQTTPacket>();
        TMQTTPacket* raw = spare.get();
        // The record comes straight back: the caller still owns it.
        EXPECT_EQ(store.SetItem(index, std::move(spare)).get(), raw) << index;
    }
    // Neither rejected SetItem touched the store: it still holds one record, the same one.
    ASSERT_EQ(store.Count(), 1);
    EXPECT_EQ(store.GetItem(0), a);
}

// Ids 7, 8, 7 carry Retries 1, 2, 3. GetPacket returns the first 7, while DelPacket removes the
// last one, so Retries {1, 2} remain and the first 7 is still found afterwards.
TEST(PacketStore, duplicateIdsAreFoundFromTheFrontAndDeletedFromTheBack)
{
    TMQTTPacketStore store;
    TMQTTPacket* first = store.AddPacket(7, "first", 1, 60);
    store.AddPacket(8, "other", 2, 60);
    store.AddPacket(7, "second", 3, 60);

    EXPECT_EQ(store.GetPacket(7), first);
    store.DelPacket(7);
    EXPECT_EQ(retriesOf(store), (QList<quint32> {1, 2}));
    EXPECT_EQ(store.GetPacket(7), first);
}

// AddPacket takes the id, the bytes, Retries and Counter in that order; overwriting the caller's
// buffer afterwards must leave the stored Msg starting with 0x32, which shows the bytes were
// copied.
TEST(PacketStore, addCopiesTheBytesAndSetsTheCountdown)
{
    TMQTTPacketStore store;
    QByteArray bytes("\x32\x09\x00\x03\x61\x2F\x62\x00\x01\x68\x69", 11);
    TMQTTPacket* p = store.AddPacket(1, bytes, 2, 60);
    bytes[0] = 0;  // the sender reuses its buffer
    EXPECT_EQ(p->ID, 1);
    EXPECT_EQ(p->Counter, 60u);
    EXPECT_EQ(p->Retries, 2);
    EXPECT_TRUE(p->Publishing);
    EXPECT_EQ(quint8(p->Msg[0]), 0x32);
    EXPECT_EQ(p->Msg.size(), 11);
}

// Remove takes the record out and passes ownership back as a unique_ptr; a second Remove of the
// same pointer finds nothing and yields null. SetItem then installs the taken record at index 0
// and returns b, the record it displaced.
TEST(PacketStore, removeHandsTheRecordToTheCallerAndSetItemReturnsTheOldOne)
{
    TMQTTPacketStore store;
    TMQTTPacket* a = store.AddPacket(1, "A", 0, 60);
    TMQTTPacket* b = store.AddPacket(2, "B", 0, 60);

    std::unique_ptr<TMQTTPacket> taken = store.Remove(a);
    ASSERT_EQ(taken.get(), a);
    EXPECT_EQ(taken->Msg, "A");  // still usable, owned here now
    EXPECT_EQ(store.Count(), 1);
    EXPECT_EQ(store.Remove(a), nullptr);

    std::unique_ptr<TMQTTPacket> old = store.SetItem(0, std::move(taken));
    EXPECT_EQ(old.get(), b);
    EXPECT_EQ(store.GetItem(0), a);
}

// Source ids 3, 1, 2 are left unsorted to show Assign keeps order; id 3 gets Msg "ddd" ('a' + 3),
// Retries 3 and Counter 30, and only id 1 has Publishing false, so both values of the flag are
// compared.
TEST(PacketStore, assignMakesDeepCopiesInOrderAndDropsWhatWasThere)
{
    TMQTTPacketStore source;
    for (quint16 id : {3, 1, 2}) {
        TMQTTPacket* p = source.AddPacket(id, QByteArray(3, char('a' + id)), id, id * 10);
        p->Publishing = id != 1;
    }
    TMQTTPacketStore target;
    // This record must be gone after Assign, which replaces the contents rather than appending.
    target.AddPacket(99, "old", 0, 0);

    target.Assign(source);
    ASSERT_EQ(target.Count(), 3);
    for (int i = 0; i < 3; ++i) {
        const TMQTTPacket* s = source.GetItem(i);
        const TMQTTPacket* t = target.GetItem(i);
        // Distinct pointers: each target record is a new object, not shared with the source.
        EXPECT_NE(s, t);
        EXPECT_EQ(t->ID, s->ID);
        EXPECT_EQ(t->Stamp, s->Stamp);
        EXPECT_EQ(t->Counter, s->Counter);
        EXPECT_EQ(t->Retries, s->Retries);
        EXPECT_EQ(t->Publishing, s->Publishing);
        EXPECT_EQ(t->Msg, s->Msg);
    }
    EXPECT_EQ(target.GetPacket(99), nullptr);
    // Changing the copy's bytes must leave the source's "ddd" intact, so Msg is copied too.
    target.GetItem(0)->Msg[0] = 'x';
    EXPECT_EQ(source.GetItem(0)->Msg, "ddd");
}

// A fresh message has Stamp equal to LastUsed. Assign copies every field into separate records, so
// deleting id 5 from the source empties it while the copy keeps its one message.
TEST(MessageStore, keepsWhatAddMsgWasGivenAndCopiesEveryField)
{
    TMQTTMessageStore store;
    TMQTTMessage* m = store.AddMsg(5, "t/1", "payload", qtEXACTLY_ONCE, 0, 0, true);
    EXPECT_EQ(m->ID, 5);
    EXPECT_EQ(m->Topic, "t/1");
    EXPECT_EQ(m->Message, "payload");
    EXPECT_EQ(m->Qos, qtEXACTLY_ONCE);
    EXPECT_TRUE(m->Retained);
    EXPECT_EQ(m->Stamp, m->LastUsed);
    EXPECT_EQ(store.GetMsg(5), m);

    TMQTTMessageStore copy;
    copy.Assign(store);
    ASSERT_EQ(copy.Count(), 1);
    const TMQTTMessage* c = copy.GetItem(0);
    EXPECT_EQ(c->Topic, m->Topic);
    EXPECT_EQ(c->Message, m->Message);
    EXPECT_EQ(c->Qos, m->Qos);
    EXPECT_EQ(c->Retained, m->Retained);
    EXPECT_EQ(c->LastUsed, m->LastUsed);

    store.DelMsg(5);
    EXPECT_EQ(store.Count(), 0);
    EXPECT_EQ(copy.Count(), 1);
}

// Splitting on '/' keeps empty levels: "" gives one empty level, "/" gives two, and "a//b" three
// with an empty middle.
TEST(TopicMatch, splitsIntoLevelsKeepingEmptyOnes)
{
    EXPECT_EQ(SubTopics(""), QStringList {""});
    EXPECT_EQ(SubTopics("/"), (QStringList {"", ""}));
    EXPECT_EQ(SubTopics("a/"), (QStringList {"a", ""}));
    EXPECT_EQ(SubTopics("a//b"), (QStringList {"a", "", "b"}));
}

TEST(TopicMatch, filtersMatchTopicsByTheWildcardRules)
{
    struct Case {
        const char* filter;
        const char* topic;
        bool match;
    };
    // Each row is filter, topic, expected result. "a/#" also matches its parent "a"; "+" matches
    // an empty level; "a/b+" and "a/#/c", with a wildcard sharing a level or "#" not last, match
    // only the identical text; matching is case-sensitive, a trailing '/' adds an empty level, and
    // "$SYS" topics get no special treatment.
    const Case cases[] = {
        {"a/+/c", "a/b/c", true},  {"a/+/c", "a/b/d", false}, {"a/+/c", "a/b", false},
        {"a/#", "a", true},        {"a/#", "a/b", true},      {"a/#", "a/b/c", true},
        {"a/#", "b/c", false},     {"#", "", true},           {"+", "", true},
        {"a/b", "A/b", false},     {"+/#", "x", true},        {"a/#/c", "a/#/c", true},
        {"a/#/c", "a/b/c", false}, {"a/b+", "a/bx", false},   {"a/b+", "a/b+", true},
        {"+/+", "/", true},        {"#", "$SYS/x", true},     {"a/b", "a/b/", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsSubscribed(c.filter, c.topic), c.match) << c.filter << " vs " << c.topic;
}

TEST(Subscriptions, getSubAndHiwordPackAsTheClientNeeds)
{
    // GetSub with null makes a new record holding the given value; given a record, it reuses the
    // same object and only overwrites Sub. hiword takes the upper 16 bits, so 0xABCD1234 gives
    // 0xABCD.
    std::unique_ptr<TMQTTSub> made = GetSub(nullptr, 0x00070102);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->Sub, 0x00070102u);
    TMQTTSub* raw = made.get();
    std::unique_ptr<TMQTTSub> same = GetSub(std::move(made), 5);
    EXPECT_EQ(same.get(), raw);
    EXPECT_EQ(same->Sub, 5u);
    EXPECT_EQ(hiword(0xABCD1234u), 0xABCD);
}

TEST(SetDup, rewritesOnlyTheDupBit)
{
    // Setting the flag turns 0x32 into 0x3A by adding bit 0x08; setting it again changes nothing,
    // clearing restores 0x32, the size stays 4, and an empty array stays empty.
    QByteArray packet("\x32\x02\x00\x01", 4);
    SetDup(packet, true);
    EXPECT_EQ(quint8(packet[0]), 0x3A);
    SetDup(packet, true);
    EXPECT_EQ(quint8(packet[0]), 0x3A);
    SetDup(packet, false);
    EXPECT_EQ(quint8(packet[0]), 0x32);
    EXPECT_EQ(packet.size(), 4);
    QByteArray empty;
    SetDup(empty, true);
    EXPECT_TRUE(empty.isEmpty());
}

TEST(ClientID, generatedIdCarriesDayNumberAndTenthsInHex)
{
    // 2024-01-01 is day 45292, 0xB0EC, counted from 1899-12-30, and 12:34:56.7 is 452967 tenths of
    // a second, 0x6E967; the expected text shows them zero-padded as 0B0EC and 006E967 after
    // "CID", so the 1899-12-30 midnight gives all zeros.
    const QDateTime noonish(QDate(2024, 1, 1), QTime(12, 34, 56, 700));
    EXPECT_EQ(telvora::GeneratedClientID(noonish), "CID0B0EC006E967");
    const QDateTime midnight(QDate(1899, 12, 30), QTime(0, 0));
    EXPECT_EQ(telvora::GeneratedClientID(midnight), "CID000000000000");
}

} // namespace
