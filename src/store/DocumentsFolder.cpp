/*
 * Finds the current user's Documents folder, falling back to the home folder's Documents when the
 * platform reports none.
 */
#include "store/DocumentsFolder.h"

#include <QDir>
#include <QStandardPaths>

namespace telvora {

QString DocumentsFolder()
{
    QString path = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (path.isEmpty())
        path = QDir::homePath() + QStringLiteral("/Documents");
    return path;
}

} // namespace telvora
