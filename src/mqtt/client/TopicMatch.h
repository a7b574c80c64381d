#pragma once

#include <QString>
#include <QStringList>

// Splits a topic into its levels at every "/". The result always has at least
// one level: "" gives [""], "/" gives ["", ""], "a//b" gives ["a", "", "b"].
QStringList SubTopics(const QString& aTopic);

// True when the topic filter `aSubscription` matches the topic name `aTopic`.
// "+" stands for exactly one level (the empty one included); "#" as the last
// level stands for any number of levels, none included, so "a/#" matches "a".
// Anywhere else, and inside a level, "+" and "#" are plain text; comparisons
// are exact and case-sensitive, and "$" topics get no special treatment.
bool IsSubscribed(const QString& aSubscription, const QString& aTopic);
