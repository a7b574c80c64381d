#pragma once

#include <QByteArrayView>

namespace telvora {

// A read position over bytes that someone else owns: the reading functions of
// the codec consume from it and never step past its end.
class ByteCursor {
public:
    explicit ByteCursor(QByteArrayView bytes) : m_bytes(bytes) {}

    qsizetype Position() const { return m_pos; }
    qsizetype Size() const { return m_bytes.size(); }
    qsizetype Remaining() const { return m_bytes.size() - m_pos; }
    bool AtEnd() const { return m_pos >= m_bytes.size(); }

    // The next n bytes (n <= Remaining()), consumed.
    QByteArrayView Take(qsizetype n)
    {
        const QByteArrayView part = m_bytes.sliced(m_pos, n);
        m_pos += n;
        return part;
    }
    // The next byte, consumed; 0 at the end, with nothing consumed.
    quint8 Next() { return AtEnd() ? 0 : quint8(m_bytes[m_pos++]); }

private:
    QByteArrayView m_bytes;
    qsizetype m_pos = 0;
};

} // namespace telvora
