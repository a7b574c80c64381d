/*
 * Splits filters and topic names into levels, then compares them level by level to decide whether
 * a filter matches.
 */
#include "mqtt/client/TopicMatch.h"

QStringList SubTopics(const QString& aTopic)
{
    // QString::split keeps empty parts, which is exactly the level structure.
    return aTopic.split(QLatin1Char('/'), Qt::KeepEmptyParts);
}

bool IsSubscribed(const QString& aSubscription, const QString& aTopic)
{
    const QStringList s = SubTopics(aSubscription);
    const QStringList l = SubTopics(aTopic);
    const QLatin1String hash("#");
    // SubTopics never returns an empty list, so last() always has an element.
    const bool multiLevel = s.last() == hash;

    // With "#" last, the filter may have one level more than the topic: "a/#" (2) against "a" (1)
    // passes.
    if (multiLevel ? s.size() > l.size() + 1 : s.size() != l.size())
        return false;

    bool result = false;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (i >= l.size())
            result = multiLevel;  // "a/#" against "a": the parent level itself
        else if (i == s.size() - 1 && s[i] == hash)
            return true;
        else if (s[i] == QLatin1String("+"))
            result = true;
        else
            result = s[i] == l[i];
        if (!result)
            break;
    }
    return result;
}
