#pragma once

#include "base/Worker.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>

// The log's file: every line, whole, appended in order by a worker of its own,
// so a slow disk never holds the window. The file rotates by size: when the
// next write would pass MaxBytes, telvora.log becomes telvora.log.1 (which
// becomes .2, ...) and the oldest of Files files is dropped. The folder is
// made 0700 and the files 0600, since they hold every chat text.
//
// Lines written before Start wait in memory and go out once it runs.
//
// A file that cannot be opened or written (a full disk, a folder in its
// place) costs neither the program nor the lines: the writer keeps the lines
// it could not write, the newest DefaultMaxKeptBytes (16 MB) of them (the older ones are
// replaced by "[N log lines not written: the log file could not be
// written]"), tells the owner through OnState (errno, 0 once it writes
// again) and writes nothing more until Retry: then the kept lines go first,
// in order, and the new ones after them. When to retry is the owner's choice
// (TLogBook backs off). A failure at exit is tried once more.
//
// The lines waiting for the writer are bounded by MaxQueuedBytes: a disk that
// cannot keep up must neither grow the program without end nor hold the
// window's thread, so Write never waits. A line that does not fit is dropped,
// and so is every line after it until the writer has taken the queue; the
// writer then puts "[N log lines not written: the log file could not keep up]"
// where they were. A single line larger than the bound still goes alone into
// an empty queue, so a large message is not lost to the bound. The worker's
// own queue coalesces: one job waits at most, and it takes every line queued.
class TLogFile {
public:
    static constexpr qint64 DefaultMaxBytes = 10 * 1024 * 1024;
    static constexpr int DefaultFiles = 4;
    static constexpr qsizetype DefaultMaxQueuedBytes = 16 * 1024 * 1024;
    static constexpr qsizetype DefaultMaxKeptBytes = 16 * 1024 * 1024;
    // How long the writer lets a burst's lines gather before it takes them.
    static constexpr int GatherMs = 2;

    // `owner`: where OnState runs (its thread); without one nobody is told.
    explicit TLogFile(qsizetype maxQueuedBytes = DefaultMaxQueuedBytes, QObject* owner = nullptr,
                      qsizetype maxKeptBytes = DefaultMaxKeptBytes);
    ~TLogFile(); // writes what is queued, then stops the thread
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    // Starts writing to `path` (its folder is created); a second call does nothing.
    void Start(const QString& path, qint64 maxBytes = DefaultMaxBytes, int files = DefaultFiles);
    // Queues one line; a line break is added. Never waits for the writer.
    void Write(const QString& line);
    // The note the writer puts in place of `count` dropped lines.
    static QString DroppedNote(quint64 count);
    // The note in place of `count` kept lines dropped while the file failed.
    static QString UnwrittenNote(quint64 count);
    // Tries to open (when needed) and write the kept lines now; nothing while writing works.
    void Retry();
    // On the owner's thread after each failed try (errno) and once when writing works again (0).
    std::function<void(int error)> OnState;
    // Tests: while not 0, every write fails with this errno, as a full disk would.
    void SetFailure(int error);
    // A short reason for `error` ("disk full").
    static QString ReasonOf(int error);
    // Waits until every line queued so far is written (for tests and shutdown).
    void Flush();
    QString Path() const;

private:
    // On the thread: takes the whole queue and writes it (after the kept lines, when retrying).
    void writeQueued();
    // Writes `bytes`; 0, or the errno of the failure and the rest in `bytes`.
    int writeOut(QByteArray& bytes);
    // 0 or the errno of opening the fresh file.
    int rotate();
    // 0 or the errno.
    int openFile();
    // The failed try's rest kept, oldest lines dropped beyond the bound.
    void keep(QByteArray rest);
    // Opens when needed and writes what is kept; 0 or the errno.
    int writeKept();
    void report(int error);

    mutable std::mutex m_mutex;
    QByteArray m_queue;
    const qsizetype m_maxQueued;
    quint64 m_dropped = 0; // lines dropped since the writer last took the queue
    bool m_retry = false;  // a retry asked for and not run yet
    std::atomic<int> m_failWith{0}; // SetFailure

    // Set by Start; then only the writer thread touches these.
    QString m_path;
    qint64 m_maxBytes = DefaultMaxBytes;
    int m_files = DefaultFiles;
    int m_fd = -1;
    qint64 m_size = 0;
    int m_error = 0;        // the failure under way; 0 while writing works
    QByteArray m_kept;      // lines not written since it began, oldest first
    quint64 m_unwritten = 0; // kept lines dropped beyond the bound, before m_kept
    const qsizetype m_maxKept;

    // Last, so it stops before the rest goes.
    telvora::Worker m_worker;
    telvora::Worker::Handle m_answers;
};
