/*
 * Sends each log line whole to the TLogFile writer and keeps a shortened copy in a deque trimmed
 * to the line and byte caps, numbered from m_first. The file's OnState reports drive fileState,
 * which runs the retry timer with a doubling delay and logs a line when writing fails or recovers.
 */
#include "core/LogBook.h"

#include "core/CoreFunctions.h"
#include "store/DocumentsFolder.h"

TLogBook::TLogBook(QObject* parent)
    : TLogBook(DefaultMaxLines, DefaultMaxBytes, parent)
{
}

TLogBook::TLogBook(int maxLines, qsizetype maxBytes, QObject* parent)
    : QObject(parent)
    , m_maxLines(qMax(1, maxLines))
    , m_maxBytes(qMax<qsizetype>(1, maxBytes))
    , m_file(TLogFile::DefaultMaxQueuedBytes, this)
{
    SetTimerFactory(telvora::makeQtTimer);
    m_file.OnState = [this](int error) { fileState(error); };
}

void TLogBook::SetTimerFactory(const telvora::TimerFactory& factory)
{
    // A retry already under way survives the swap: the new timer is started with the current
    // delay.
    const bool waiting = m_retry && m_retry->isActive();
    m_retry = factory(this);
    m_retry->onTimeout = [this] { m_file.Retry(); };
    if (waiting)
        m_retry->start(m_retryMs);
}

void TLogBook::fileState(int error)
{
    // True only when the file goes from writing to failing or back, not when one errno follows
    // another.
    const bool began = (error == 0) != (m_fileError == 0);
    const bool changed = error != m_fileError;
    m_fileError = error;
    if (error == 0) {
        m_retryMs = 0;
        m_retry->stop();
    } else {
        // The delay doubles from FirstRetryMs and stops at LastRetryMs: 1000, 2000, 4000, 8000,
        // 16000, then 30000 in place of 32000.
        m_retryMs = m_retryMs == 0 ? FirstRetryMs : qMin(m_retryMs * 2, LastRetryMs);
        m_retry->start(m_retryMs);
    }
    // The line waits with the others and reaches the file once it can be written.
    if (began)
        Write(NowStr() + (error != 0 ? QStringLiteral(": The log file cannot be written: ") + TLogFile::ReasonOf(error)
                                     : QStringLiteral(": The log file is written again.")));
    if (changed)
        emit fileChanged();
}

QString TLogBook::DefaultFilePath()
{
    return telvora::DocumentsFolder() + QStringLiteral("/telvora/log/telvora.log");
}

void TLogBook::Write(const QString& line)
{
    m_file.Write(line);
    TLine kept;
    if (line.size() > LineLimit) {
        // Not inside a surrogate pair: the cut must stay valid text.
        qsizetype cut = LineLimit;
        if (line.at(cut - 1).isHighSurrogate())
            --cut;
        kept.Text = line.left(cut);
        // For a 1500-character line whose 1000th character is a high surrogate, Text keeps 999
        // characters and More is 501.
        kept.More = line.size() - cut;
    } else {
        kept.Text = line;
    }
    m_bytes += bytesOf(kept);
    m_lines.push_back(std::move(kept));
    // At least one line always stays, even if it alone passes m_maxBytes; each drop advances
    // m_first, so the sequence numbers of the rest do not change.
    while (m_lines.size() > 1 && (int(m_lines.size()) > m_maxLines || m_bytes > m_maxBytes)) {
        m_bytes -= bytesOf(m_lines.front());
        m_lines.pop_front();
        ++m_first;
    }
    emit added();
}
