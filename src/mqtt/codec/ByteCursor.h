#pragma once

#include <QByteArrayView>

namespace telvora {

// A read position over bytes that someone else owns: the reading functions of
// the codec consume from it and never step past its end. A read that asks for
// more than is left is remembered, so a decoder can tell a packet whose inner
// lengths run past its end from one that merely holds zeros.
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
    // The next byte, consumed; 0 at the end, with nothing consumed and the
    // shortfall noted.
    quint8 Next()
    {
        if (AtEnd()) {
            m_short = true;
            return 0;
        }
        return quint8(m_bytes[m_pos++]);
    }

    // True once a read wanted more bytes than were left.
    bool Short() const { return m_short; }
    void NoteShort() { m_short = true; }

private:
    QByteArrayView m_bytes;
    qsizetype m_pos = 0;
    bool m_short = false;
};

} // namespace telvora
