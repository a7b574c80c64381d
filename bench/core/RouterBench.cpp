// What the core does with one received payload once the parser has split the
// packet: the log line's text and the router's decision. Arg 0 is the length of
// the message text in characters, arg 1 its kind (0 ASCII, 1 mixed scripts with
// an emoji in every tenth character).
//
//   router_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "core/MessageRouter.h"
#include "mqtt/codec/MQTTParser.h"

#include <benchmark/benchmark.h>

namespace {

namespace route = telvora::route;

const QString kAccount = QStringLiteral("{ABCDEF12-2222-3333-4444-555555555555}");
const QString kTopic = QStringLiteral("x/telvora/client/chat/room");

QByteArray chatPayload(int chars, bool mixed)
{
    QString text;
    for (int i = 0; i < chars; ++i) {
        if (!mixed)
            text += QChar(u'a' + i % 26);
        else if (i % 10 == 9)
            text += QString::fromUtf8("\xF0\x9F\x98\x80");
        else
            text += QChar(i % 2 ? u'\u00E9' : u'\u0416');
    }
    return QStringLiteral(R"({"topic":"room","text":"%1","guid":"{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}","username":"ann"})")
        .arg(text)
        .toUtf8();
}

// The router alone.
void BM_Route(benchmark::State& state)
{
    const QByteArray payload = chatPayload(int(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        const route::Result r = route::Route(kAccount, kTopic, payload);
        benchmark::DoNotOptimize(r.index());
    }
    state.SetBytesProcessed(state.iterations() * payload.size());
}

// The log line's text and the router, as the core does for every message.
void BM_LogAndRoute(benchmark::State& state)
{
    const QByteArray payload = chatPayload(int(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        const QString logText = DecodePayload(payload);
        const route::Result r = route::Route(kAccount, kTopic, payload);
        benchmark::DoNotOptimize(logText.size() + qsizetype(r.index()));
    }
    state.SetBytesProcessed(state.iterations() * payload.size());
}

} // namespace

BENCHMARK(BM_Route)->ArgsProduct({{100, 4096}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogAndRoute)->ArgsProduct({{100, 4096}, {0, 1}})->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
