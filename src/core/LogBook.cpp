#include "core/LogBook.h"

#include "store/DocumentsFolder.h"

TLogBook::TLogBook(QObject* parent)
    : TLogBook(DefaultMaxLines, DefaultMaxBytes, parent)
{
}

TLogBook::TLogBook(int maxLines, qsizetype maxBytes, QObject* parent)
    : QObject(parent)
    , m_maxLines(qMax(1, maxLines))
    , m_maxBytes(qMax<qsizetype>(1, maxBytes))
{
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
        kept.More = line.size() - cut;
    } else {
        kept.Text = line;
    }
    m_bytes += bytesOf(kept);
    m_lines.push_back(std::move(kept));
    while (m_lines.size() > 1 && (int(m_lines.size()) > m_maxLines || m_bytes > m_maxBytes)) {
        m_bytes -= bytesOf(m_lines.front());
        m_lines.pop_front();
        ++m_first;
    }
    emit added();
}
