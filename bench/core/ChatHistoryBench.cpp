// Filing received chat messages into a large history, against a raw SQLite
// insert of the same row on the same file with the same journal and sync
// settings; and opening a chat of 100,000 messages.
//
//   core_bench --benchmark_counters_tabular=true
//
// Arg 0 runs as the program does (write-ahead log, history index); arg 1 as
// before those (rollback journal, no index).
#include "core/TelvoraCore.h"
#include "store/Database.h"

#include <QCoreApplication>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

constexpr int kHistoryRows = 1'000'000;
constexpr int kBigChatRows = 100'000;
constexpr int kChats = 900;
const QString kAccount = QStringLiteral("{00000000-0000-0000-0000-000000000001}");
const QString kBigChat = QStringLiteral("big:") + kAccount;
const QString kLiveChat = QStringLiteral("live:") + kAccount;

void exec(QSqlQuery& q, const QString& sql)
{
    if (!q.exec(sql)) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(sql), qPrintable(q.lastError().text()));
        std::abort();
    }
}

// One core on one database of a million history rows, shared by all benchmarks.
struct World {
    QTemporaryDir home;
    std::unique_ptr<TTelvoraCore> core;
    int mode = 0;

    World()
    {
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_DOCUMENTS_DIR", (home.path() + QStringLiteral("/Documents")).toUtf8());
        core = std::make_unique<TTelvoraCore>();
        core->OpenStore();
        QSqlQuery q(core->Database().FDConnection());
        exec(q, QStringLiteral("begin"));
        q.prepare(QStringLiteral("insert into chats (chatid, text, inout, guid, username, datetime) values (?,?,?,?,?,?)"));
        for (int i = 0; i < kHistoryRows; ++i) {
            const QString chat = i < kBigChatRows ? kBigChat
                                                  : QStringLiteral("chat%1:").arg(i % kChats) + kAccount;
            q.bindValue(0, chat);
            q.bindValue(1, QStringLiteral("message number %1 with some ordinary text in it").arg(i));
            q.bindValue(2, i % 3 == 0 ? 1 : 0);
            q.bindValue(3, GetNewID());
            q.bindValue(4, QStringLiteral("someone"));
            q.bindValue(5, QStringLiteral("2024-05-01T12:00:00.000"));
            if (!q.exec())
                std::abort();
        }
        exec(q, QStringLiteral("commit"));
        core->GetChatFrameByID(kLiveChat, kAccount);
    }

    void setMode(int m)
    {
        if (m == mode)
            return;
        mode = m;
        QSqlQuery q(core->Database().FDConnection());
        if (m == 1) {
            exec(q, QStringLiteral("PRAGMA journal_mode=DELETE"));
            exec(q, QStringLiteral("DROP INDEX IF EXISTS chats_chatid_guid"));
            exec(q, QStringLiteral("DROP INDEX IF EXISTS chats_chatid_id"));
        } else {
            exec(q, QStringLiteral("PRAGMA journal_mode=WAL"));
            exec(q, QStringLiteral("CREATE INDEX IF NOT EXISTS chats_chatid_guid ON chats (chatid, guid)"));
            exec(q, QStringLiteral("CREATE INDEX IF NOT EXISTS chats_chatid_id ON chats (chatid, id)"));
        }
    }
};

World& world()
{
    static World w;
    return w;
}

void BM_SaveChatIn(benchmark::State& state)
{
    World& w = world();
    w.setMode(int(state.range(0)));
    for (auto _ : state)
        w.core->SaveChatIn(kAccount, kLiveChat, QStringLiteral("a received message"), QStringLiteral("bob"), GetNewID());
    state.SetItemsProcessed(state.iterations());
}

void BM_RawPreparedInsert(benchmark::State& state)
{
    World& w = world();
    w.setMode(int(state.range(0)));
    QSqlQuery q(w.core->Database().FDConnection());
    q.prepare(QStringLiteral("insert into chats (chatid, text, inout, guid, username, datetime) values (?,?,?,?,?,?)"));
    for (auto _ : state) {
        q.bindValue(0, kLiveChat);
        q.bindValue(1, QStringLiteral("a received message"));
        q.bindValue(2, 0);
        q.bindValue(3, GetNewID());
        q.bindValue(4, QStringLiteral("bob"));
        q.bindValue(5, QDateTime::currentDateTime());
        if (!q.exec())
            std::abort();
    }
    state.SetItemsProcessed(state.iterations());
}

// Opening the big chat: its newest page, and the texts a view sees first.
void BM_LoadChat100k(benchmark::State& state)
{
    World& w = world();
    w.setMode(int(state.range(0)));
    for (auto _ : state) {
        TChatConversation view;
        w.core->LoadChat(kBigChat, view);
        if (view.Bubbles().BubbleCount() != TBubbleModel::WindowSize)
            std::abort();
        for (int r = 0; r < view.Bubbles().rowCount(); ++r)
            benchmark::DoNotOptimize(view.Bubbles().data(view.Bubbles().index(r), TBubbleModel::TextRole));
    }
}

// Scrolling back through the whole big chat, one page per FetchOlder.
void BM_ScrollBack100k(benchmark::State& state)
{
    World& w = world();
    w.setMode(int(state.range(0)));
    for (auto _ : state) {
        TChatConversation view;
        w.core->LoadChat(kBigChat, view);
        while (view.Bubbles().FetchOlder()) {
        }
        if (view.Bubbles().BubbleCount() != kBigChatRows)
            std::abort();
    }
}

// Side by side per mode; the mode without the index is slow, so it runs few iterations.
BENCHMARK(BM_SaveChatIn)->Arg(0)->MinTime(3.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawPreparedInsert)->Arg(0)->MinTime(3.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadChat100k)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollBack100k)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveChatIn)->Arg(1)->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawPreparedInsert)->Arg(1)->MinTime(3.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadChat100k)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
