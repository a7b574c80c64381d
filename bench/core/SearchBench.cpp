// Searching a history of a million rows through the full-text index, against a
// plain LIKE '%word%' scan of the same table in the same run; the one-time
// fill of the index for a file an earlier version left; and filing a received
// message with the index kept current against the same without it, alone and
// in the batches the program files what arrives in one pass.
//
//   search_bench --benchmark_counters_tabular=true
//
// Words: "kumquat" in one row of 100,000 (rare), "message" in every row
// (common), "amber" in every 100th and "bison" in every 77th row, so both in
// one row of 7,700 (two words).
#include "core/TelvoraCore.h"
#include "store/Database.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

constexpr int kHistoryRows = 1'000'000;
constexpr int kChats = 900;
constexpr int kLimit = 50;
constexpr int kBatch = 50; // messages filed in one transaction by the batch benchmark
const QString kAccount = QStringLiteral("{00000000-0000-0000-0000-000000000001}");
const QString kLiveChat = QStringLiteral("live:") + kAccount;

void exec(QSqlQuery& q, const QString& sql)
{
    if (!q.exec(sql)) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(sql), qPrintable(q.lastError().text()));
        std::abort();
    }
}

QString rowText(int i)
{
    QString text = QStringLiteral("message number %1 with some ordinary text in it").arg(i);
    if (i % 100'000 == 31'337)
        text += QStringLiteral(" kumquat");
    if (i % 100 == 0)
        text += QStringLiteral(" amber");
    if (i % 77 == 0)
        text += QStringLiteral(" bison");
    return text;
}

// One core on a database of a million history rows written as an earlier
// version left them, then indexed once; shared by all benchmarks.
struct World {
    QTemporaryDir home;
    std::unique_ptr<TTelvoraCore> core;
    double fillSeconds = 0;

    World()
    {
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_DOCUMENTS_DIR", (home.path() + QStringLiteral("/Documents")).toUtf8());
        core = std::make_unique<TTelvoraCore>();
        core->OpenStore();
        QSqlQuery q(core->Database().FDConnection());
        for (const char* sql : {"drop trigger if exists chats_search_insert", "drop trigger chats_search_update",
                                "drop trigger chats_search_delete", "drop table chats_search",
                                "drop table chats_search_state", "begin"})
            exec(q, QLatin1String(sql));
        q.prepare(QStringLiteral("insert into chats (chatid, text, inout, guid, username, datetime) values (?,?,?,?,?,?)"));
        for (int i = 0; i < kHistoryRows; ++i) {
            q.bindValue(0, QStringLiteral("chat%1:").arg(i % kChats) + kAccount);
            q.bindValue(1, rowText(i));
            q.bindValue(2, i % 3 == 0 ? 1 : 0);
            q.bindValue(3, GetNewID());
            q.bindValue(4, QStringLiteral("someone"));
            q.bindValue(5, QStringLiteral("2024-05-01T12:00:00.000"));
            if (!q.exec())
                std::abort();
        }
        exec(q, QStringLiteral("commit"));

        // The fill as the program runs it, step by step, timed from the open to the last step.
        QElapsedTimer clock;
        clock.start();
        core->OpenSearch();
        while (core->Search().IndexStep()) {
        }
        fillSeconds = clock.elapsed() / 1000.0;
        if (core->Search().Indexing())
            std::abort();
        core->GetChatFrameByID(kLiveChat, kAccount);
    }

    // Without: the index's triggers dropped and its work before each commit
    // detached. Kept again: the open puts both back and adds what was filed
    // meanwhile (untimed); nothing waits for the step-wise fill.
    void setIndexKept(bool kept)
    {
        QSqlQuery q(core->Database().FDConnection());
        if (kept) {
            core->OpenSearch();
        } else {
            core->Database().History().SetBeforeCommit({});
            for (const char* name : {"chats_search_update", "chats_search_delete"})
                exec(q, QStringLiteral("drop trigger if exists ") + QLatin1String(name));
        }
    }
};

World& world()
{
    static World w;
    return w;
}

const char* const kQueries[] = {"kumquat", "message", "amber bison"};

void BM_IndexFill(benchmark::State& state)
{
    World& w = world();
    for (auto _ : state)
        benchmark::DoNotOptimize(w.fillSeconds);
    state.counters["rows"] = kHistoryRows;
    state.counters["fill_s"] = w.fillSeconds;
}

// The first 50 results, newest first, through the index.
void BM_SearchIndex(benchmark::State& state)
{
    World& w = world();
    const QStringList terms = telvora::search::Terms(QLatin1String(kQueries[state.range(0)]));
    qsizetype found = 0;
    for (auto _ : state)
        found = w.core->Database().Search().Find(terms, kLimit).size();
    state.counters["found"] = double(found);
    state.SetLabel(kQueries[state.range(0)]);
}

// The same through a plain scan: every word as LIKE '%word%', newest first.
void BM_SearchLike(benchmark::State& state)
{
    World& w = world();
    const QStringList words = QString::fromLatin1(kQueries[state.range(0)]).split(QLatin1Char(' '));
    QString sql = QStringLiteral("select id, chatid, datetime, username, text, inout from chats where ");
    for (int i = 0; i < words.size(); ++i)
        sql += (i ? QStringLiteral(" and ") : QString()) + QStringLiteral("text like ?");
    sql += QStringLiteral(" order by id desc limit ?");
    QSqlQuery q(w.core->Database().FDConnection());
    q.setForwardOnly(true);
    q.prepare(sql);
    qsizetype found = 0;
    for (auto _ : state) {
        for (int i = 0; i < words.size(); ++i)
            q.bindValue(i, QLatin1Char('%') + words[i] + QLatin1Char('%'));
        q.bindValue(int(words.size()), kLimit);
        if (!q.exec())
            std::abort();
        found = 0;
        while (q.next())
            ++found;
    }
    state.counters["found"] = double(found);
    state.SetLabel(kQueries[state.range(0)]);
}

// Filing one received message: arg 1 with the index kept current, arg 0 without.
void BM_SaveChatIn(benchmark::State& state)
{
    World& w = world();
    w.setIndexKept(state.range(0) == 1);
    for (auto _ : state)
        w.core->SaveChatIn(kAccount, kLiveChat, QStringLiteral("a received message about the weather"),
                           QStringLiteral("bob"), GetNewID());
    state.SetItemsProcessed(state.iterations());
    w.setIndexKept(true);
}

// The program's own receiving road: the messages of one pass filed in one
// transaction, one statement each (see IncomingBatch); arg 1 with the index, 0 without.
void BM_SaveChatInBatch(benchmark::State& state)
{
    World& w = world();
    w.setIndexKept(state.range(0) == 1);
    TChatHistory& history = w.core->Database().History();
    for (auto _ : state) {
        // As the incoming batch files them: the duplicate lookup and one statement a row, one commit.
        telvora::Transaction transaction(history.Gateway());
        for (int i = 0; i < kBatch; ++i) {
            const QString guid = GetNewID();
            if (!history.Holds(kLiveChat, guid))
                history.Append(transaction, kLiveChat, QStringLiteral("a received message about the weather"), false,
                               guid, QStringLiteral("bob"), QDateTime::currentDateTime());
        }
        transaction.Commit();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    w.setIndexKept(true);
}

BENCHMARK(BM_IndexFill)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchIndex)->DenseRange(0, 2)->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchLike)->DenseRange(0, 2)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveChatIn)->Arg(0)->MinTime(3.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveChatIn)->Arg(1)->MinTime(3.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveChatIn)->Arg(0)->MinTime(3.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveChatIn)->Arg(1)->MinTime(3.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveChatInBatch)->Arg(0)->MinTime(3.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveChatInBatch)->Arg(1)->MinTime(3.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveChatInBatch)->Arg(0)->MinTime(3.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveChatInBatch)->Arg(1)->MinTime(3.0)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
