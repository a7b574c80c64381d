#pragma once

#include <QString>

namespace telvora::text {

// Directional isolates (first strong, pop).
inline constexpr char16_t kFirstStrongIsolate = 0x2068;
inline constexpr char16_t kPopDirectionalIsolate = 0x2069;

// Whether a text could change the direction of the text around it: a
// right-to-left letter or any explicit directional mark.
inline bool MovesDirection(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x0590)
            continue;
        switch (c.direction()) {
        case QChar::DirR:
        case QChar::DirAL:
        case QChar::DirAN:
        case QChar::DirRLE:
        case QChar::DirRLO:
        case QChar::DirLRE:
        case QChar::DirLRO:
        case QChar::DirPDF:
        case QChar::DirLRI:
        case QChar::DirRLI:
        case QChar::DirFSI:
        case QChar::DirPDI:
            return true;
        default:
            break;
        }
    }
    return false;
}

// Text that came from outside (a server, another user), ready to sit between
// the program's own words: wrapped in a directional isolate, so neither its
// letters nor an override it holds can reorder what stands before or after it.
// Its own isolate marks go first, since a stray pop would end ours early.
// Text that cannot move anything is returned as it is.
inline QString Isolate(const QString& outside)
{
    if (!MovesDirection(outside))
        return outside;
    QString inner;
    inner.reserve(outside.size() + 2);
    inner += QChar(kFirstStrongIsolate);
    for (const QChar c : outside)
        if (c.unicode() < 0x2066 || c.unicode() > 0x2069)
            inner += c;
    inner += QChar(kPopDirectionalIsolate);
    return inner;
}

// At most `maxChars` characters of a text (the last one "…" when cut),
// with any isolate it opened closed again, so a cut name still keeps its
// direction to itself.
inline QString Elide(const QString& text, qsizetype maxChars)
{
    if (text.size() <= maxChars || maxChars < 2)
        return text;
    QString cut = text.left(maxChars - 1);
    if (cut.back().isHighSurrogate())
        cut.chop(1);
    cut += QChar(0x2026);
    qsizetype open = 0;
    for (const QChar c : cut) {
        if (c.unicode() >= 0x2066 && c.unicode() <= 0x2068)
            ++open;
        else if (c.unicode() == kPopDirectionalIsolate && open > 0)
            --open;
    }
    cut += QString(open, QChar(kPopDirectionalIsolate));
    return cut;
}

} // namespace telvora::text
