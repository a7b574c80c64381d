// Receive speed of the MQTT parser on a long stream of PUBLISH packets fed in
// 64 KiB pieces, against a plain memcpy of the same bytes in the same pieces.
#include "mqtt/codec/MQTTParser.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>

namespace {

// Size of the pieces both benchmarks feed; piece edges need not fall on packet edges, so a packet
// can be split across two Parse calls.
constexpr qsizetype Chunk = 64 * 1024;
// A lower bound: building stops at the first packet that reaches it, so the stream may run past it
// by part of one packet.
constexpr qsizetype StreamBytes = 4 * 1024 * 1024;

struct Stream {
    QByteArray bytes;
    qint64 packets = 0;
};

// About 4 MiB of QoS 1 PUBLISH packets with a 40-byte topic and ASCII payload.
const Stream& publishStream(int payload)
{
    // Keyed by payload length, so both benchmarks with the same argument share one stream, built
    // once; references into a std::map stay valid as entries are added.
    static std::map<int, Stream> cache;
    Stream& s = cache[payload];
    // An empty stream means this payload length has not been built yet.
    if (!s.bytes.isEmpty())
        return s;
    TMQTTParser builder;
    builder.OnSend = [&](TMQTTParser&, quint16, qint32, const QByteArray& p) { s.bytes += p; };
    const QString topic = QStringLiteral("telvora/chat/0123456789/{0A1B2C3D-4E5F}");
    QString message;
    for (int i = 0; i < payload; ++i)
        message += QChar(u'a' + i % 26);
    while (s.bytes.size() < StreamBytes) {
        // The packet id cycles through 1 to 65535 and is never 0: packet 65535 gets id 1 again.
        builder.SendPublish(quint16(s.packets % 65535 + 1), topic, message, qtAT_LEAST_ONCE, false, false);
        ++s.packets;
    }
    return s;
}

void BM_ParsePublish(benchmark::State& state)
{
    const Stream& s = publishStream(int(state.range(0)));
    TMQTTParser parser;
    qint64 touched = 0;
    qint64 bytes = 0;
    parser.OnPublish = [&](TMQTTParser&, quint16 id, const QString& topic, const QByteArray& message) {
        bytes += message.size();
        // Reads the topic's last character and the message's first and last bytes, so these must
        // not be empty; both arguments, 100 and 4096, give non-empty payloads.
        touched += id + topic.size() + topic.back().unicode() + message.size() + message.front() + message.back();
    };
    for (auto _ : state) {
        for (qsizetype pos = 0; pos < s.bytes.size(); pos += Chunk)
            parser.Parse(QByteArrayView(s.bytes).sliced(pos, std::min(Chunk, s.bytes.size() - pos)));
        benchmark::DoNotOptimize(touched);
    }
    state.SetItemsProcessed(state.iterations() * s.packets);
    state.SetBytesProcessed(state.iterations() * s.bytes.size());
    // Shows that every packet was decoded whole.
    state.counters["payload_bytes"] = double(bytes) / double(state.iterations() * s.packets);
    state.counters["packets/s"] = benchmark::Counter(double(state.iterations() * s.packets), benchmark::Counter::kIsRate);
}

void BM_Memcpy(benchmark::State& state)
{
    const Stream& s = publishStream(int(state.range(0)));
    // Each piece is at most Chunk bytes, so every copy fits this buffer.
    QByteArray target(Chunk, Qt::Uninitialized);
    for (auto _ : state) {
        for (qsizetype pos = 0; pos < s.bytes.size(); pos += Chunk) {
            std::memcpy(target.data(), s.bytes.constData() + pos, size_t(std::min(Chunk, s.bytes.size() - pos)));
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(state.iterations() * s.bytes.size());
}

} // namespace

BENCHMARK(BM_ParsePublish)->Arg(100)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Arg(100)->Arg(4096)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
