#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace telvora::test {

// Points HOME (and the XDG folders derived from it) at a fresh temporary
// folder for the life of the object, so the program's Documents folder and
// database are private to the test. The previous environment comes back after.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    QString path() const { return m_dir.path(); }
    // Where the program keeps its database under this HOME.
    QString databasePath() const;

private:
    QTemporaryDir m_dir;
    QByteArray m_oldHome;
    QByteArray m_oldConfig;
    QByteArray m_oldData;
};

} // namespace telvora::test
