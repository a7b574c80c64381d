#pragma once

#include "base/Worker.h"

#include <QByteArray>
#include <QString>

#include <mutex>

// The log's file: every line, whole, appended in order by a worker of its own,
// so a slow disk never holds the window. The file rotates by size: when the
// next write would pass MaxBytes, telvora.log becomes telvora.log.1 (which
// becomes .2, ...) and the oldest of Files files is dropped. The folder is
// made 0700 and the files 0600, since they hold every chat text.
//
// Lines written before Start wait in memory and go out once it runs; a folder
// or file that cannot be opened loses the file, never the program (the
// in-memory log goes on).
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

    explicit TLogFile(qsizetype maxQueuedBytes = DefaultMaxQueuedBytes);
    ~TLogFile(); // writes what is queued, then stops the thread
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    // Starts writing to `path` (its folder is created); a second call does nothing.
    void Start(const QString& path, qint64 maxBytes = DefaultMaxBytes, int files = DefaultFiles);
    // Queues one line; a line break is added. Never waits for the writer.
    void Write(const QString& line);
    // The note the writer puts in place of `count` dropped lines.
    static QString DroppedNote(quint64 count);
    // Waits until every line queued so far is written (for tests and shutdown).
    void Flush();
    QString Path() const;

private:
    // On the thread: takes the whole queue and writes it.
    void writeQueued();
    void writeOut(const QByteArray& bytes);
    void rotate();
    bool openFile();

    mutable std::mutex m_mutex;
    QByteArray m_queue;
    const qsizetype m_maxQueued;
    quint64 m_dropped = 0; // lines dropped since the writer last took the queue

    // Set by Start; then only the writer thread touches these.
    QString m_path;
    qint64 m_maxBytes = DefaultMaxBytes;
    int m_files = DefaultFiles;
    int m_fd = -1;
    qint64 m_size = 0;
    bool m_opened = false;

    // Last, so it stops before the rest goes.
    telvora::Worker m_worker;
};
