#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <thread>

// The log's file: every line, whole, appended in order by a thread of its own,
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
// an empty queue, so a large message is not lost to the bound.
class TLogFile {
public:
    static constexpr qint64 DefaultMaxBytes = 10 * 1024 * 1024;
    static constexpr int DefaultFiles = 4;
    static constexpr qsizetype DefaultMaxQueuedBytes = 16 * 1024 * 1024;

    explicit TLogFile(qsizetype maxQueuedBytes = DefaultMaxQueuedBytes)
        : m_maxQueued(qMax<qsizetype>(1, maxQueuedBytes))
    {
    }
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
    void run();
    void writeOut(const QByteArray& bytes);
    void rotate();
    bool openFile();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    QByteArray m_queue;
    const qsizetype m_maxQueued;
    quint64 m_dropped = 0; // lines dropped since the writer last took the queue
    quint64 m_queued = 0;  // lines queued so far
    quint64 m_written = 0; // lines handed to the file so far
    bool m_stop = false;
    std::thread m_thread;

    // Only the writer thread touches these once it runs.
    QString m_path;
    qint64 m_maxBytes = DefaultMaxBytes;
    int m_files = DefaultFiles;
    int m_fd = -1;
    qint64 m_size = 0;
};
