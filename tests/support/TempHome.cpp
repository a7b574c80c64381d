/*
 * Saves HOME and the two XDG variables, then points them at the temporary folder and its .config
 * and .local/share subfolders; the destructor puts each one back.
 */
#include "support/TempHome.h"

#include <QDir>

namespace telvora::test {

TempHome::TempHome()
    : m_oldHome(qgetenv("HOME"))
    , m_oldConfig(qgetenv("XDG_CONFIG_HOME"))
    , m_oldData(qgetenv("XDG_DATA_HOME"))
{
    qputenv("HOME", m_dir.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (m_dir.path() + QStringLiteral("/.config")).toUtf8());
    qputenv("XDG_DATA_HOME", (m_dir.path() + QStringLiteral("/.local/share")).toUtf8());
}

TempHome::~TempHome()
{
    const auto restore = [](const char* name, const QByteArray& value) {
        // qgetenv gives a null array for a variable that was unset, so such a variable is unset
        // again instead of being set to empty.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    restore("HOME", m_oldHome);
    restore("XDG_CONFIG_HOME", m_oldConfig);
    restore("XDG_DATA_HOME", m_oldData);
}

QString TempHome::databasePath() const
{
    return m_dir.path() + QStringLiteral("/Documents/telvora/database/telvora.db");
}

} // namespace telvora::test
