#pragma once

class QWidget;

namespace telvora::bench {

// Benchmark hooks for bench/program, each off unless its environment variable
// names a file (the program itself knows no environment variables; these exist
// only so a benchmark can look inside a real run):
// - TELVORA_BENCH_STALLS: a 10 ms timer on the window's thread; every tick that
//   comes 5 ms or more late appends "<ms since the epoch> <ms late>" to the file,
//   so the benchmark reads the longest stall of the event loop in any span.
// - TELVORA_BENCH_SHOWN: when `window` first paints, CLOCK_MONOTONIC in ns is
//   written to the file (start-up time to the first window).
void Install(QWidget& window);

} // namespace telvora::bench
