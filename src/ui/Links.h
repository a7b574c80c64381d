#pragma once

#include <QList>
#include <QString>
#include <QUrl>

// Links in message text, found by the program itself: text from servers is
// never read as markup, and only http, https and mailto links are ever made
// clickable (no javascript:, file: or anything else a click could run or open).
namespace telvora::ui {

struct TLink {
    qsizetype Start = 0;
    qsizetype Length = 0;
    QUrl Url;
};

// The links of `text`, in order, not overlapping.
QList<TLink> FindLinks(const QString& text);

} // namespace telvora::ui
