/*
 * Finds http, https and mailto links in plain message text and returns each one's start, length
 * and parsed URL. FindLinks starts from the current position and takes the earliest scheme
 * occurrence. It extends the match up to a space, angle bracket, quote or control or format
 * character, then trims closing punctuation. A candidate is kept only if a strict URL parse passes
 * acceptable.
 */
#include "ui/Links.h"

namespace telvora::ui {

namespace {

const QLatin1String kSchemes[] = {QLatin1String("https://"), QLatin1String("http://"), QLatin1String("mailto:")};

bool endsLink(QChar c)
{
    return c.isSpace() || c == QLatin1Char('<') || c == QLatin1Char('>') || c == QLatin1Char('"') ||
        c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
}

bool acceptable(const QUrl& url)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("mailto")) {
        const QString to = url.path();
        const qsizetype at = to.indexOf(QLatin1Char('@'));
        // A mailto address needs at least one character on each side of "@": for "a@b" at is 1 and
        // size is 3, so 1 < 2 holds; "@b" and "a@" are refused.
        return at > 0 && at < to.size() - 1;
    }
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

} // namespace

QList<TLink> FindLinks(const QString& text)
{
    QList<TLink> links;
    qsizetype i = 0;
    while (i < text.size()) {
        qsizetype start = -1;
        qsizetype prefix = 0;
        for (const QLatin1String scheme : kSchemes) {
            const qsizetype at = text.indexOf(scheme, i, Qt::CaseInsensitive);
            // Keeping the smallest position means a later scheme is never skipped past an earlier
            // one.
            if (at >= 0 && (start < 0 || at < start)) {
                start = at;
                prefix = scheme.size();
            }
        }
        if (start < 0)
            break;
        // "xhttp://" or "1mailto:" is part of a word, not a link.
        if (start > 0 && text.at(start - 1).isLetterOrNumber()) {
            i = start + prefix;
            continue;
        }
        qsizetype end = start + prefix;
        while (end < text.size() && !endsLink(text.at(end)))
            ++end;
        // Closing punctuation belongs to the sentence; a ")" only when no "(" opened it in the link.
        while (end > start + prefix) {
            const QChar last = text.at(end - 1);
            if (QStringLiteral(".,;:!?'*").contains(last)) {
                --end;
            } else if (last == QLatin1Char(')') || last == QLatin1Char(']')) {
                const QChar open = last == QLatin1Char(')') ? QLatin1Char('(') : QLatin1Char('[');
                const QStringView inside = QStringView(text).mid(start, end - start);
                if (inside.count(open) >= inside.count(last))
                    break;
                --end;
            } else {
                break;
            }
        }
        const QString candidate = text.mid(start, end - start);
        const QUrl url(candidate, QUrl::StrictMode);
        if (end > start + prefix && acceptable(url))
            links.append({start, end - start, url});
        // Resumes after the link, or after the bare prefix when nothing followed it, so the scan
        // always moves forward.
        i = qMax(end, start + prefix);
    }
    return links;
}

} // namespace telvora::ui
