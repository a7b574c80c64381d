#pragma once

#include "core/LogFile.h"
#include "mqtt/client/Timer.h"

#include <QObject>
#include <QString>

#include <deque>
#include <memory>

// The one road for log lines. Each line goes whole to the log file and, kept
// short, into a bounded list of the newest lines that the log view shows: a
// client that receives all day must not grow by every line it ever logged.
//
// A line longer than LineLimit characters is kept as its first LineLimit
// characters and the count of those left out; the view adds the "… (N more
// characters)" note in the user's language. The list holds at most MaxLines
// lines and MaxBytes bytes of text, dropping the oldest first. Every line has
// a sequence number, so a view that shows the list in batches can tell which
// lines it has and which were dropped since.
class TLogBook : public QObject {
    Q_OBJECT
public:
    struct TLine {
        QString Text;       // the line, or its first LineLimit characters
        qsizetype More = 0; // characters left out
    };

    static constexpr int DefaultMaxLines = 5000;
    static constexpr qsizetype DefaultMaxBytes = 8 * 1024 * 1024;
    static constexpr qsizetype LineLimit = 1000;
    static constexpr int FirstRetryMs = 1000;
    static constexpr int LastRetryMs = 30000;

    explicit TLogBook(QObject* parent = nullptr);
    TLogBook(int maxLines, qsizetype maxBytes, QObject* parent = nullptr);

    void Write(const QString& line);

    // Where the whole lines go; the file is ~/Documents/telvora/log/telvora.log.
    TLogFile& File() { return m_file; }
    static QString DefaultFilePath();
    // Why the log file cannot be written ("disk full"); empty while it can.
    QString FileProblem() const { return m_fileError == 0 ? QString() : TLogFile::ReasonOf(m_fileError); }
    int FileError() const { return m_fileError; }
    // Tries the failing file again now (the back-off goes on from there).
    void RetryFile() { m_file.Retry(); }
    // Which timers time the retries; tests drive them.
    void SetTimerFactory(const telvora::TimerFactory& factory);

    // Sequence numbers of the oldest line held and of the next line to come.
    qint64 FirstSeq() const { return m_first; }
    qint64 NextSeq() const { return m_first + qint64(m_lines.size()); }
    // A line held; `seq` in [FirstSeq, NextSeq).
    const TLine& At(qint64 seq) const { return m_lines[size_t(seq - m_first)]; }
    int LineCount() const { return int(m_lines.size()); }
    qsizetype Bytes() const { return m_bytes; }
    int MaxLines() const { return m_maxLines; }
    qsizetype MaxBytes() const { return m_maxBytes; }

signals:
    // A line was added (the oldest may have gone); views gather these per frame.
    void added();
    // FileProblem() changed: the file began to fail, or writes again.
    void fileChanged();

private:
    // The file's writer told how a try went (errno, 0 when it worked).
    void fileState(int error);

    // The text, its line break and room for the view's note on a shortened line.
    static qsizetype bytesOf(const TLine& line)
    {
        return (line.Text.size() + 1 + (line.More > 0 ? 40 : 0)) * qsizetype(sizeof(QChar));
    }

    int m_maxLines;
    qsizetype m_maxBytes;
    std::deque<TLine> m_lines;
    qint64 m_first = 0;
    qsizetype m_bytes = 0;
    int m_fileError = 0;
    int m_retryMs = 0;
    std::unique_ptr<telvora::Timer> m_retry;
    // Last: its writer stops before the rest goes, and its answers with it.
    TLogFile m_file;
};
