// Starts the real program headless in a private HOME and checks what it leaves.
#include "support/OpenedDatabase.h"
#include "store/TelvoraDatabase.h"
#include "support/ChildProcess.h"
#include "support/ScriptedMqttPeer.h"
#include "support/TempHome.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QSet>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using telvora::test::TempHome;

namespace {

QString programPath()
{
    return QStringLiteral(TELVORA_PROGRAM);
}

// A runtime folder as the system makes it: the user's alone.
QString privateRuntimeFolder(const TempHome& home)
{
    const QString path = home.path() + QStringLiteral("/run");
    if (!QDir().mkpath(path) || ::chmod(QFile::encodeName(path).constData(), 0700) != 0)
        return {};
    return path;
}

// `launcher`: a command the program is started through (its arguments first), none by default.
// `runtime`: its XDG_RUNTIME_DIR; the empty string unsets it, a null one is the home's own
// (never the test's: a killed program's socket would stay there after the test).
void startProgram(QProcess& process, const TempHome& home, const QStringList& launcher = {},
                  const QString& runtime = QString())
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (runtime.isEmpty() && !runtime.isNull())
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    else
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.isNull() ? privateRuntimeFolder(home) : runtime);
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    telvora::test::endWithTestProgram(process);
    if (launcher.isEmpty())
        process.start(programPath(), {});
    else
        process.start(launcher.first(), launcher.mid(1) + QStringList{programPath()});
    ASSERT_TRUE(process.waitForStarted(10000)) << programPath().toStdString();
}

QStringList rows(const QString& path, const QString& sql)
{
    QStringList out;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("probe"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(sql))
                while (q.next())
                    out << q.value(0).toString();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("probe"));
    return out;
}

// Waits for the program to end on its own; kills it after `ms` so no test leaves it behind.
bool waitOrKill(QProcess& program, int ms)
{
    if (program.state() == QProcess::NotRunning || program.waitForFinished(ms))
        return true;
    program.kill();
    program.waitForFinished(5000);
    return false;
}

// Stores one enabled account for `server` in the database of the current HOME.
void storeAccount(const QString& id, const telvora::test::ScriptedMqttPeer& server)
{
    TTelvoraDatabase db;
    startUp(db);
    db.FDServers.Insert();
    db.FDServers.SetFieldByName("id", id);
    db.FDServers.SetFieldByName("host", server.host());
    db.FDServers.SetFieldByName("port", server.port());
    db.FDServers.SetFieldByName("username", "ACME\\jdoe");
    db.FDServers.SetFieldByName("password", "{credential-store}");
    db.FDServers.SetFieldByName("enabled", 1);
    db.FDServers.SetFieldByName("deleted", 0);
    db.FDServers.Post();
}

// Waits, bounded, until the program has recorded its schema version.
bool waitForVersionRow(const QString& path, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        if (QFile::exists(path) && rows(path, QStringLiteral("select version from telvora")) == QStringList{QStringLiteral("1.0.0.2")})
            return true;
        QThread::msleep(50);
    }
    return false;
}

// The search index is made once the window is up: a start that got that far has it.
bool waitForSearchIndex(const QString& path, int ms)
{
    return telvora::test::waitUntil(
        [&] { return rows(path, QStringLiteral("select count(*) from chats_search_state")) == QStringList{QStringLiteral("1")}; },
        ms);
}

// What the running program logs when a later start asks for its window.
const QByteArray kAsked = QByteArrayLiteral("a second start on this profile asked for the window");

QString lockPath(const TempHome& home)
{
    return QFileInfo(home.databasePath()).dir().filePath(QStringLiteral("telvora.lock"));
}

// Whether a process holds the profile's lock now. The probe takes it for an
// instant when it is free; a program starting meanwhile just retries.
bool lockHeld(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

bool waitForLockHeld(const QString& path, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        if (lockHeld(path))
            return true;
        QThread::msleep(50);
    }
    return false;
}

// A program the test starts and, whatever happens, kills when it leaves; its
// stderr is gathered as it comes.
struct Program {
    QProcess process;
    QByteArray log;

    ~Program()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill(); // also ends one held by SIGSTOP
            process.waitForFinished(5000);
        }
    }
    void start(const TempHome& home, const QStringList& launcher = {}, const QString& runtime = QString())
    {
        process.setReadChannel(QProcess::StandardError);
        startProgram(process, home, launcher, runtime);
    }
    bool waitForLog(const QByteArray& text, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            log += process.readAllStandardError();
            if (log.contains(text))
                return true;
            if (clock.elapsed() >= ms || process.state() == QProcess::NotRunning)
                return false;
            process.waitForReadyRead(100);
        }
    }
    // Waits for the program to end by itself, cleanly.
    bool ended(int ms)
    {
        const bool finished = waitOrKill(process, ms);
        log += process.readAllStandardError();
        return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }
    bool quit()
    {
        process.terminate();
        return ended(15000);
    }
};

// Starts the program once more on a profile in use: it hands over to the
// running program and ends by itself, successfully.
void expectHandOver(const TempHome& home, const QStringList& launcher = {}, const QString& runtime = QString())
{
    Program second;
    second.start(home, launcher, runtime);
    ASSERT_TRUE(second.ended(30000)) << "a start on a profile in use must end by itself, with 0: " << second.log.toStdString();
    EXPECT_TRUE(second.log.contains("already running for this profile")) << second.log.toStdString();
}

} // namespace

TEST(ProgramTest, firstStartLeavesTheSchemaAndEndsCleanlyOnSigterm)
{
    TempHome home;
    QProcess program;
    startProgram(program, home);
    const bool ready = waitForVersionRow(home.databasePath(), 20000) && waitForSearchIndex(home.databasePath(), 20000);
    program.terminate(); // SIGTERM, as a desktop session sends at logout
    const bool finished = waitOrKill(program, 15000);
    ASSERT_TRUE(ready) << program.readAllStandardError().toStdString();
    ASSERT_TRUE(finished);
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    EXPECT_EQ(rows(home.databasePath(), "select name from sqlite_master where type='table' and name not like 'sqlite_%' order by name"),
              // The specified four, the program's own read marks and settings, the history's search index, the
              // outbox and the lists last received beside them.
              (QStringList{"chatreads", "chats", "chats_search", "chats_search_config",
                           "chats_search_data", "chats_search_idx", "chats_search_state",
                           "infos", "known_chats", "known_infos", "known_lists", "outbox", "outbox_abandoned",
                           "outbox_failures", "servers", "settings", "telvora"}));
    EXPECT_EQ(rows(home.databasePath(), "select name from pragma_table_info('chats')"),
              (QStringList{"id", "chatid", "text", "inout", "guid", "username", "datetime"}));
    EXPECT_TRUE(rows(home.databasePath(), "select id from servers").isEmpty());
}

TEST(ProgramTest, aFileThatIsNotADatabaseStopsStartUpWithAMessageAndStaysUntouched)
{
    TempHome home;
    const QString path = home.databasePath();
    QDir().mkpath(QFileInfo(path).path());
    const QByteArray junk = QByteArray("not a database\n").repeated(300);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(junk);
    }
    QProcess program;
    startProgram(program, home);
    const bool finished = waitOrKill(program, 15000);
    ASSERT_TRUE(finished) << "a failed start must end the program, not wait";
    EXPECT_NE(program.exitCode(), 0);
    const QString err = QString::fromUtf8(program.readAllStandardError());
    EXPECT_TRUE(err.contains(path)) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("not a database"))) << err.toStdString();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), junk);
}

TEST(ProgramTest, aDatabaseFolderThatCannotBeCreatedStopsStartUp)
{
    TempHome home;
    // A plain file where the Documents folder should be: no folder, no database.
    QFile blocker(home.path() + QStringLiteral("/Documents"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QProcess program;
    startProgram(program, home);
    const bool finished = waitOrKill(program, 15000);
    ASSERT_TRUE(finished);
    EXPECT_NE(program.exitCode(), 0);
    EXPECT_TRUE(QString::fromUtf8(program.readAllStandardError()).contains(QStringLiteral("telvora.db")));
}

TEST(ProgramTest, closingTheWindowDisconnectsEveryConnectedAccount)
{
    TempHome home;
    telvora::test::ScriptedMqttPeer server;
    ASSERT_TRUE(server.isListening());
    const QString id = QStringLiteral("{0F2A7C1E-3B4D-4E5F-8A9B-0C1D2E3F4A5B}");
    storeAccount(id, server);
    QProcess program;
    startProgram(program, home);
    const auto stop = qScopeGuard([&] {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(5000);
        }
    });
    ASSERT_TRUE(server.waitForPackets(1, 15000)) << "no CONNECT";
    const QByteArray connect = server.takePacket();
    EXPECT_EQ(quint8(connect.at(0)), 0x12); // CONNECT as this client writes it
    EXPECT_TRUE(connect.contains("MQIsdp"));
    EXPECT_TRUE(connect.contains(id.toUtf8()));
    ASSERT_TRUE(server.send(telvora::test::unhex("20 02 00 00")));
    // Accepted: the program registers itself with a QoS 1 publish.
    ASSERT_TRUE(server.waitForPackets(1, 10000)) << "no registration";
    const QByteArray registration = server.takePacket();
    EXPECT_EQ(quint8(registration.at(0)), 0x32);
    EXPECT_TRUE(registration.contains("telvora/register"));

    program.terminate();
    ASSERT_TRUE(server.waitForPackets(1, 10000)) << "no DISCONNECT at shutdown";
    EXPECT_EQ(server.takePacket(), telvora::test::unhex("E0 00"));
    // Waiting for the DISCONNECT runs the event loop, which may already have seen the program end.
    ASSERT_TRUE(waitOrKill(program, 10000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

// The local sockets (S_ISSOCK) in `folder`.
QStringList socketsIn(const QString& folder)
{
    QStringList out;
    for (const QString& name : QDir(folder).entryList(QDir::System | QDir::Files | QDir::Hidden)) {
        struct stat info;
        if (::lstat(QFile::encodeName(folder + QLatin1Char('/') + name).constData(), &info) == 0 && S_ISSOCK(info.st_mode))
            out << name;
    }
    return out;
}

// Where the program's socket used to be: in the shared temporary folder, named
// after the user and the profile's folder, so anyone could take the name first.
QString sharedTempSocket(uint uid, const QString& profileFolder)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArray::number(uid));
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(QFileInfo(profileFolder).canonicalFilePath().toUtf8());
    return QDir(QDir::tempPath()).filePath(QStringLiteral("telvora-") + QString::fromLatin1(hash.result().toHex().left(20)));
}

TEST(ProgramTest, aSecondStartOnAProfileRaisesItsProgramAndAnotherProfileRunsBeside)
{
    TempHome homeA;
    TempHome homeB;
    // A's socket goes to its runtime folder; B has none, so its socket goes to its profile's folder.
    const QString runtimeA = privateRuntimeFolder(homeA);
    ASSERT_FALSE(runtimeA.isEmpty());
    Program a;
    Program b;
    ASSERT_NO_FATAL_FAILURE(a.start(homeA, {}, runtimeA));
    ASSERT_NO_FATAL_FAILURE(b.start(homeB, {}, QStringLiteral("")));
    // Each wrote its own database: neither took the other for a running copy.
    ASSERT_TRUE(waitForVersionRow(homeA.databasePath(), 20000)) << a.process.readAllStandardError().toStdString();
    ASSERT_TRUE(waitForVersionRow(homeB.databasePath(), 20000)) << b.process.readAllStandardError().toStdString();

    const QString folderA = QFileInfo(homeA.databasePath()).path();
    const QString folderB = QFileInfo(homeB.databasePath()).path();
    EXPECT_EQ(socketsIn(runtimeA).size(), 1) << socketsIn(runtimeA).join(' ').toStdString();
    EXPECT_EQ(socketsIn(folderB), QStringList{QStringLiteral("telvora.socket")});
    EXPECT_FALSE(QFileInfo::exists(sharedTempSocket(::getuid(), folderA)));
    EXPECT_FALSE(QFileInfo::exists(sharedTempSocket(::getuid(), folderB)));

    ASSERT_NO_FATAL_FAILURE(expectHandOver(homeB, {}, QStringLiteral("")));
    EXPECT_TRUE(b.waitForLog(kAsked, 15000)) << b.log.toStdString();
    ASSERT_NO_FATAL_FAILURE(expectHandOver(homeA, {}, runtimeA));
    EXPECT_TRUE(a.waitForLog(kAsked, 15000)) << a.log.toStdString();
    EXPECT_EQ(a.process.state(), QProcess::Running);
    EXPECT_EQ(b.process.state(), QProcess::Running);

    EXPECT_TRUE(a.quit()) << a.log.toStdString();
    EXPECT_TRUE(b.quit()) << b.log.toStdString();
    EXPECT_EQ(a.log.count(kAsked), 1) << a.log.toStdString();
    EXPECT_TRUE(socketsIn(runtimeA).isEmpty()) << "the socket goes with its program";
}

TEST(ProgramTest, aLockThatCannotBeTakenStopsTheStartInsteadOfRunningUnguarded)
{
    TempHome home;
    const QString folder = QFileInfo(home.databasePath()).path();
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString target = home.path() + QStringLiteral("/elsewhere");
    ASSERT_TRUE(QFile::link(target, lockPath(home)));

    Program program;
    ASSERT_NO_FATAL_FAILURE(program.start(home));
    ASSERT_TRUE(waitOrKill(program.process, 15000));
    program.log += program.process.readAllStandardError();
    EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.process.exitCode(), 1);
    EXPECT_TRUE(program.log.contains(QFile::encodeName(lockPath(home)) + " is a symbolic link")) << program.log.toStdString();
    EXPECT_FALSE(QFile::exists(target)) << "nothing is made through the link";
    EXPECT_FALSE(QFile::exists(home.databasePath())) << "the program did not run";
}

// Another user creates the name the socket had in the shared temporary folder
// before the program starts: a second start still reaches the program. Root may
// remove anyone's files, so the program runs as an unprivileged user.
TEST(ProgramTest, aSocketNameTakenByAnotherUserInTheTemporaryFolderDoesNotCutOffTheProgram)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the program as one user and squat as another";
    const QStringList launcher = {QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                                  QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")};
    {
        QProcess probe;
        probe.start(launcher.first(), launcher.mid(1) + QStringList{QStringLiteral("true")});
        if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
            GTEST_SKIP() << "running the program as an unprivileged user needs setpriv (util-linux), which failed: "
                         << probe.errorString().toStdString();
    }
    TempHome home;
    const QString folder = QFileInfo(home.databasePath()).path();
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString runtime = privateRuntimeFolder(home);
    ASSERT_FALSE(runtime.isEmpty());
    ASSERT_EQ(QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("65534:65534"), home.path()}), 0);
    // Taken first by root, another user here.
    const QString squatted = sharedTempSocket(65534, folder);
    QFile squat(squatted);
    ASSERT_TRUE(squat.open(QIODevice::WriteOnly)) << squatted.toStdString();
    squat.close();
    const auto removeSquat = qScopeGuard([&] { QFile::remove(squatted); });

    for (const QString& place : {runtime, QStringLiteral("")}) {
        SCOPED_TRACE(place.isEmpty() ? "socket in the profile's folder" : "socket in the runtime folder");
        Program program;
        ASSERT_NO_FATAL_FAILURE(program.start(home, launcher, place));
        ASSERT_TRUE(waitForLockHeld(lockPath(home), 20000)) << program.process.readAllStandardError().toStdString();
        ASSERT_NO_FATAL_FAILURE(expectHandOver(home, launcher, place));
        EXPECT_TRUE(program.waitForLog(kAsked, 15000)) << program.log.toStdString();
        EXPECT_TRUE(program.quit()) << program.log.toStdString();
    }
}

TEST(ProgramTest, theLockAndSocketOfAKilledProgramDoNotBlockTheNextStart)
{
    TempHome home;
    {
        Program crashed;
        ASSERT_NO_FATAL_FAILURE(crashed.start(home));
        ASSERT_TRUE(waitForVersionRow(home.databasePath(), 20000)) << crashed.process.readAllStandardError().toStdString();
        crashed.process.kill();
        ASSERT_TRUE(crashed.process.waitForFinished(5000));
    }
    ASSERT_TRUE(QFile::exists(lockPath(home)));

    Program next;
    ASSERT_NO_FATAL_FAILURE(next.start(home));
    ASSERT_TRUE(waitForLockHeld(lockPath(home), 20000)) << next.process.readAllStandardError().toStdString();
    // It listens in the killed program's place, so a later start finds it.
    ASSERT_NO_FATAL_FAILURE(expectHandOver(home));
    EXPECT_TRUE(next.waitForLog(kAsked, 15000)) << next.log.toStdString();
    EXPECT_TRUE(next.quit()) << next.log.toStdString();
}

TEST(ProgramTest, aStartWhileTheLastProgramIsStillShuttingDownRuns)
{
    TempHome home;
    telvora::test::ScriptedMqttPeer server;
    ASSERT_TRUE(server.isListening());
    storeAccount(QStringLiteral("{5D0C2B4A-6E7F-4081-9A2B-3C4D5E6F7A8B}"), server);
    Program first;
    ASSERT_NO_FATAL_FAILURE(first.start(home));
    ASSERT_TRUE(server.waitForPackets(1, 15000)) << "no CONNECT";
    server.takePacket();
    ASSERT_TRUE(server.send(telvora::test::unhex("20 02 00 00")));
    ASSERT_TRUE(server.waitForPackets(1, 10000)) << "no registration";
    server.takePacket();

    first.process.terminate();
    // The connections close first (what they read filed and acknowledged),
    // then the profile is given up, then comes the slow part of the shutdown
    // (the database): the program is held right there.
    ASSERT_TRUE(server.waitForPackets(1, 10000)) << "no DISCONNECT at shutdown";
    EXPECT_EQ(server.takePacket(), telvora::test::unhex("E0 00"));
    EXPECT_TRUE(telvora::test::waitUntil([&] { return !lockHeld(lockPath(home)); }, 10000))
        << "the profile is still held after the goodbye";
    // Held right there, unless its shutdown was quicker than this look: then it
    // has ended, and the next start must run all the same. (A pid of 0 would
    // stop this test's own process group.)
    const pid_t firstPid = pid_t(first.process.processId());
    const bool held = firstPid > 0 && ::kill(firstPid, SIGSTOP) == 0;

    Program next;
    ASSERT_NO_FATAL_FAILURE(next.start(home));
    ASSERT_TRUE(waitForLockHeld(lockPath(home), 20000)) << next.process.readAllStandardError().toStdString();
    ASSERT_NO_FATAL_FAILURE(expectHandOver(home));
    EXPECT_TRUE(next.waitForLog(kAsked, 15000)) << next.log.toStdString();

    if (held) {
        ASSERT_EQ(::kill(firstPid, SIGCONT), 0);
    }
    EXPECT_TRUE(first.ended(15000)) << first.log.toStdString();
    EXPECT_TRUE(next.quit()) << next.log.toStdString();
}

namespace {

QByteArray chatPublish(quint16 id, const QString& guid, const QByteArray& text = "hello", char header = 0x32)
{
    return telvora::test::chatPublish(id, guid.toUtf8(), text, header);
}

// The message ids of the PUBACKs among `packets`.
QList<quint16> pubAcks(const QList<QByteArray>& packets)
{
    QList<quint16> ids;
    for (const QByteArray& p : packets)
        if (p.size() == 4 && quint8(p[0]) == 0x40)
            ids << quint16(quint8(p[2]) << 8 | quint8(p[3]));
    return ids;
}

// Brings the program online with `server`: CONNACK, and the registration taken.
void acceptConnection(telvora::test::ScriptedMqttPeer& server)
{
    ASSERT_TRUE(server.waitForPackets(1, 20000)) << "no CONNECT";
    server.clearPackets();
    ASSERT_TRUE(server.send(telvora::test::unhex("20 02 00 00")));
    ASSERT_TRUE(server.waitForPackets(1, 10000)) << "no registration";
    server.clearPackets();
}

} // namespace

// Acknowledged means stored: the program is killed at a random point of a
// stream of QoS 1 chat messages, round after round on the same profile, and
// every message it acknowledged before it died is in the file afterwards.
TEST(FaultTable, sigkillDuringAStreamLosesNoAcknowledgedMessage)
{
    TempHome home;
    telvora::test::ScriptedMqttPeer server;
    ASSERT_TRUE(server.isListening());
    const QString id = QStringLiteral("{0F2A7C1E-3B4D-4E5F-8A9B-0C1D2E3F4A5C}");
    storeAccount(id, server);
    const int rounds = 5;
    const int perRound = 120;
    QStringList acknowledged;
    // The kill points are random; TELVORA_KILL_POINTS="a,b,c,d,e" replays the
    // ones a failed run printed.
    QList<int> killPoints;
    for (const QByteArray& point : qgetenv("TELVORA_KILL_POINTS").split(','))
        if (!point.trimmed().isEmpty())
            killPoints << std::clamp(point.trimmed().toInt(), 0, perRound / 2 - 1);
    std::srand(unsigned(QDateTime::currentMSecsSinceEpoch()));
    while (killPoints.size() < rounds)
        killPoints << std::rand() % (perRound / 2); // some rounds before the first acknowledgement
    QStringList points;
    for (const int point : std::as_const(killPoints))
        points << QString::number(point);
    const std::string replay = "TELVORA_KILL_POINTS=" + points.join(QLatin1Char(',')).toStdString();
    RecordProperty("kill_points", replay);
    SCOPED_TRACE(replay);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        Program program;
        program.start(home);
        acceptConnection(server);
        if (HasFatalFailure())
            return;
        QHash<quint16, QString> guids;
        QByteArray stream;
        for (int i = 1; i <= perRound; ++i) {
            const QString guid = QStringLiteral("{R%1-%2}").arg(round).arg(i);
            guids.insert(quint16(i), guid);
            stream += chatPublish(quint16(i), guid);
        }
        ASSERT_TRUE(server.send(stream));
        // Killed after that many acknowledgements: a program that never
        // acknowledges fails here instead of being killed with nothing to check.
        const int killAfter = killPoints[round];
        const bool reached =
            killAfter == 0 || telvora::test::waitUntil([&] { return pubAcks(server.packets()).size() >= killAfter; }, 20000);
        ::kill(pid_t(program.process.processId()), SIGKILL);
        ASSERT_TRUE(program.process.waitForFinished(10000));
        ASSERT_TRUE(reached) << "only " << pubAcks(server.packets()).size() << " of " << killAfter
                             << " messages acknowledged";
        // What it wrote before it died is in the socket's buffer by now.
        EXPECT_TRUE(telvora::test::waitUntil([&] { return server.clientClosed(); }, 5000));
        server.pump();
        const QList<quint16> acks = pubAcks(server.packets());
        EXPECT_GE(acks.size(), killAfter);
        for (const quint16 acked : acks)
            acknowledged << guids.value(acked);
        server.clearPackets();
    }
    const QStringList stored = rows(home.databasePath(), QStringLiteral("select guid from chats"));
    QStringList lost;
    for (const QString& guid : std::as_const(acknowledged))
        if (!stored.contains(guid))
            lost << guid;
    EXPECT_TRUE(lost.isEmpty()) << "acknowledged but not stored: " << lost.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(stored.size(), QSet<QString>(stored.begin(), stored.end()).size()) << "a message stored twice";
    RecordProperty("acknowledged", int(acknowledged.size()));
}

// A QoS 2 chat message is the program's at PUBREC: killed before the PUBREL
// comes, the message is in the file after the restart, where the PUBREL gets
// its PUBCOMP and the PUBLISH sent again (our PUBREC lost) is stored only once.
TEST(FaultTable, aQos2MessageIsStoredBeforeItsPubRecAndSurvivesAKillBeforeThePubRel)
{
    TempHome home;
    telvora::test::ScriptedMqttPeer server;
    ASSERT_TRUE(server.isListening());
    storeAccount(QStringLiteral("{5B1E2C3D-4A5F-4E6D-8C7B-9A0B1C2D3E4F}"), server);
    const QString guid = QStringLiteral("{EXACTLY-ONCE}");
    const QByteArray pubRec = telvora::test::unhex("50 02 00 07");
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed before the PUBREL" : "after the restart");
        server.clearPackets();
        Program program;
        program.start(home);
        acceptConnection(server);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(server.send(chatPublish(7, guid, "hello", killed ? 0x34 : 0x3C)));
        ASSERT_TRUE(telvora::test::waitUntil([&] { return server.packets().contains(pubRec); }, 20000)) << "no PUBREC";
        if (killed) {
            ::kill(pid_t(program.process.processId()), SIGKILL);
            ASSERT_TRUE(program.process.waitForFinished(10000));
        } else {
            ASSERT_TRUE(server.send(telvora::test::unhex("62 02 00 07")));
            ASSERT_TRUE(telvora::test::waitUntil(
                [&] { return server.packets().contains(telvora::test::unhex("70 02 00 07")); }, 20000))
                << "no PUBCOMP";
            ASSERT_TRUE(program.quit()) << program.log.toStdString();
        }
        EXPECT_EQ(rows(home.databasePath(), QStringLiteral("select guid from chats")), QStringList{guid});
    }
}

// The disk fills up under a stream: what cannot be stored is not acknowledged,
// and once there is room again every message is stored and acknowledged, once.
TEST(FaultTable, aFullDiskHoldsMessagesUnacknowledgedUntilThereIsRoomAgain)
{
    TempHome home;
    telvora::test::ScriptedMqttPeer server;
    ASSERT_TRUE(server.isListening());
    const QString id = QStringLiteral("{0F2A7C1E-3B4D-4E5F-8A9B-0C1D2E3F4A5D}");
    storeAccount(id, server);
    const QString folder = QFileInfo(home.databasePath()).absolutePath();
    const QString saved = home.path() + QStringLiteral("/saved.db");
    ASSERT_TRUE(QFile::rename(home.databasePath(), saved));
    // A small file system of its own for the database folder.
    QProcess mount;
    mount.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                          QStringLiteral("size=4m,mode=0700"), QStringLiteral("tmpfs"), folder});
    if (!mount.waitForFinished(10000) || mount.exitStatus() != QProcess::NormalExit || mount.exitCode() != 0)
        GTEST_SKIP() << "a small tmpfs for the full disk needs root (mount failed: "
                     << mount.readAllStandardError().toStdString() << ")";
    const auto unmount = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), folder}); });
    ASSERT_TRUE(QFile::copy(saved, home.databasePath()));
    ASSERT_TRUE(QFile::setPermissions(home.databasePath(), QFile::ReadOwner | QFile::WriteOwner));
    // All but a little room taken by another file; once it is gone there is
    // room for the messages, their index and a write-ahead log of small
    // batches (a slow build files in smaller ones, each writing its pages anew).
    const QString filler = folder + QStringLiteral("/filler");
    {
        QFile f(filler);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        const QByteArray block(64 * 1024, 'f');
        for (int i = 0; i < 58; ++i)
            f.write(block);
    }

    Program program;
    program.start(home);
    acceptConnection(server);
    if (HasFatalFailure())
        return;
    const int total = 60;
    QHash<quint16, QString> guids;
    QByteArray stream;
    const QByteArray text(8 * 1024, 't');
    for (int i = 1; i <= total; ++i) {
        guids.insert(quint16(i), QStringLiteral("{F%1}").arg(i));
        stream += chatPublish(quint16(i), guids.value(quint16(i)), text);
    }
    ASSERT_TRUE(server.send(stream));
    QSet<QString> acked;
    const auto collect = [&] {
        server.pump();
        for (const quint16 n : pubAcks(server.packets()))
            acked.insert(guids.value(n));
        server.clearPackets();
    };
    // Until nothing more is acknowledged for a while: the disk is full.
    qsizetype last = -1;
    for (int i = 0; i < 40 && acked.size() != last; ++i) {
        last = acked.size();
        telvora::test::waitUntil([] { return false; }, 500);
        collect();
    }
    ASSERT_LT(acked.size(), total) << "the disk never filled up";
    const QStringList storedWhileFull = rows(home.databasePath(), QStringLiteral("select guid from chats"));
    for (const QString& guid : std::as_const(acked))
        EXPECT_TRUE(storedWhileFull.contains(guid)) << "acknowledged but not stored: " << guid.toStdString();
    EXPECT_EQ(program.process.state(), QProcess::Running);

    ASSERT_TRUE(QFile::remove(filler));
    telvora::test::waitUntil([&] {
        collect();
        return acked.size() == total;
    }, 30000);
    EXPECT_EQ(acked.size(), total);
    EXPECT_TRUE(program.quit()) << program.log.toStdString();
    const QStringList stored = rows(home.databasePath(), QStringLiteral("select guid from chats"));
    EXPECT_EQ(stored.size(), total);
    EXPECT_EQ(QSet<QString>(stored.begin(), stored.end()), QSet<QString>(acked.begin(), acked.end()));
}

namespace {

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The program's own log file in `home`.
QString logText(const TempHome& home)
{
    return QString::fromUtf8(fileBytes(home.path() + QStringLiteral("/Documents/telvora/log/telvora.log")));
}

// A database file as the program leaves it (all its tables), holding one account for `server`.
void prepareProfile(const TempHome& home, const QString& accountId, const telvora::test::ScriptedMqttPeer& server)
{
    Program first;
    first.start(home);
    ASSERT_TRUE(waitForVersionRow(home.databasePath(), 20000)) << first.log.toStdString();
    ASSERT_TRUE(waitForSearchIndex(home.databasePath(), 20000)) << first.log.toStdString();
    ASSERT_TRUE(first.quit()) << first.log.toStdString();
    storeAccount(accountId, server);
    ASSERT_FALSE(QFile::exists(home.databasePath() + QStringLiteral("-wal")));
}

// Sends one QoS 1 chat message once the program has met the file's fault,
// and checks that the message is held, not acknowledged, and the program lives.
void expectHeldUnacknowledged(Program& program, const TempHome& home, telvora::test::ScriptedMqttPeer& server)
{
    ASSERT_TRUE(server.send(chatPublish(7, QStringLiteral("{HELD-1}"))));
    ASSERT_TRUE(telvora::test::waitUntil([&] { return logText(home).contains(QStringLiteral("Messages kept to be stored later")); },
                                         15000))
        << logText(home).toStdString();
    // Its next attempts (100 ms, 200 ms, ...) meet the same fault.
    telvora::test::waitUntil([] { return false; }, 1000);
    server.pump();
    EXPECT_TRUE(pubAcks(server.packets()).isEmpty()) << "a message the file did not take was acknowledged";
    EXPECT_EQ(program.process.state(), QProcess::Running) << program.log.toStdString();
}

// Quits the program holding a message the file refused: its shutdown files,
// syncs and acknowledges what it holds, and the file refuses it still, so the
// DISCONNECT that ends the shutdown comes with no PUBACK before it.
void expectNoAcknowledgementAtShutdown(Program& program, telvora::test::ScriptedMqttPeer& server)
{
    EXPECT_TRUE(program.quit()) << program.log.toStdString();
    EXPECT_TRUE(telvora::test::waitUntil([&] { return server.clientClosed(); }, 5000));
    server.pump();
    EXPECT_TRUE(server.packets().contains(telvora::test::unhex("E0 00"))) << "no DISCONNECT at shutdown";
    EXPECT_TRUE(pubAcks(server.packets()).isEmpty()) << "acknowledged at shutdown what the file did not take";
}

} // namespace

// A database file the program may read but not write (another user's file): it
// starts, says so at once, holds a chat message unacknowledged and leaves the
// file as it was. Root writes through any file mode, so as root the program
// runs as an unprivileged user.
TEST(FaultTable, aReadOnlyFileIsReportedAtStartAndHoldsMessagesUnacknowledged)
{
    TempHome home;
    telvora::test::ScriptedMqttPeer server;
    ASSERT_TRUE(server.isListening());
    ASSERT_NO_FATAL_FAILURE(prepareProfile(home, QStringLiteral("{0F2A7C1E-3B4D-4E5F-8A9B-0C1D2E3F4A5E}"), server));
    const QString path = home.databasePath();
    QStringList launcher;
    if (::geteuid() == 0) {
        launcher = {QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                    QStringLiteral("--clear-groups")};
        QProcess probe;
        probe.start(launcher.first(), launcher.mid(1) + QStringList{QStringLiteral("true")});
        if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
            GTEST_SKIP() << "running the program as an unprivileged user needs setpriv (util-linux), which failed: "
                         << probe.errorString().toStdString() << probe.readAllStandardError().toStdString();
        // The profile becomes the user's (its runtime folder too), all but the database file, which it may only read.
        ASSERT_FALSE(privateRuntimeFolder(home).isEmpty());
        const QByteArray home8 = QFile::encodeName(home.path());
        ASSERT_EQ(QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("65534:65534"), home.path()}), 0)
            << home8.constData();
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 0, 0), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    } else {
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0444), 0);
    }
    const QByteArray before = fileBytes(path);
    ASSERT_FALSE(before.isEmpty());

    Program program;
    program.start(home, launcher);
    acceptConnection(server);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(telvora::test::waitUntil([&] { return logText(home).contains(QStringLiteral("The database file cannot be written: ")); },
                                         15000))
        << logText(home).toStdString();
    // The line names SQLite's reason.
    const QString log = logText(home);
    const qsizetype at = log.indexOf(QStringLiteral("The database file cannot be written: "));
    EXPECT_TRUE(log.mid(at, log.indexOf(QLatin1Char('\n'), at) - at).contains(QStringLiteral("readonly"))) << log.toStdString();
    ASSERT_NO_FATAL_FAILURE(expectHeldUnacknowledged(program, home, server));
    expectNoAcknowledgementAtShutdown(program, server);
    EXPECT_TRUE(fileBytes(path) == before) << "the read-only file changed";
}

// A damaged page in the history's table, met at start: the program runs, says
// the file is damaged, holds a chat message unacknowledged and writes nothing
// over the file.
TEST(FaultTable, aDamagedPageOfTheHistoryIsReportedAtStartAndTheFileIsLeftAlone)
{
    TempHome home;
    telvora::test::ScriptedMqttPeer server;
    ASSERT_TRUE(server.isListening());
    ASSERT_NO_FATAL_FAILURE(prepareProfile(home, QStringLiteral("{0F2A7C1E-3B4D-4E5F-8A9B-0C1D2E3F4A5F}"), server));
    const QString path = home.databasePath();
    // Enough history for a tree of several pages; then the top page of the table gets garbage.
    qint64 offset = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("damage"));
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        {
            QSqlQuery q(db);
            ASSERT_TRUE(q.exec(QStringLiteral("begin")));
            ASSERT_TRUE(q.prepare(QStringLiteral(
                "insert into chats (chatid, text, inout, guid, username, datetime) values (?, ?, 0, ?, 'bob', '2026-01-01T12:00:00.000')")));
            for (int i = 0; i < 300; ++i) {
                q.bindValue(0, QStringLiteral("room%1:x").arg(i % 3));
                q.bindValue(1, QStringLiteral("a line of the history, number %1, long enough to fill pages").arg(i));
                q.bindValue(2, QStringLiteral("{OLD-%1}").arg(i));
                ASSERT_TRUE(q.exec());
            }
            ASSERT_TRUE(q.exec(QStringLiteral("commit")));
            ASSERT_TRUE(q.exec(QStringLiteral("pragma wal_checkpoint(truncate)")));
            ASSERT_TRUE(q.exec(QStringLiteral("select (select rootpage from sqlite_master where name = 'chats'), "
                                              "(select page_size from pragma_page_size)")) && q.next());
            offset = (q.value(0).toLongLong() - 1) * q.value(1).toLongLong();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("damage"));
    ASSERT_GT(offset, 0) << "the history's first page is the file's first";
    QFile::remove(path + QStringLiteral("-wal"));
    QFile::remove(path + QStringLiteral("-shm"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(offset));
        ASSERT_EQ(f.write(QByteArray(64, char(0xA5))), 64);
    }
    const QByteArray before = fileBytes(path);

    Program program;
    program.start(home);
    acceptConnection(server);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(telvora::test::waitUntil([&] { return logText(home).contains(QStringLiteral("The database file is damaged: ")); },
                                         15000))
        << logText(home).toStdString();
    ASSERT_NO_FATAL_FAILURE(expectHeldUnacknowledged(program, home, server));
    expectNoAcknowledgementAtShutdown(program, server);
    EXPECT_TRUE(fileBytes(path) == before) << "the damaged file was written over";
}

// ---- what start-up leaves alone -------------------------------------------

namespace {

// Runs `statements` on the file at `path` with a connection of its own; with
// `keepLog`, returns the write-ahead log they leave, as a program killed right
// after them leaves it, and puts the file itself back as it was before them.
QByteArray runOnFile(const QString& path, const QStringList& statements, bool keepLog = false)
{
    const QByteArray before = fileBytes(path);
    QByteArray log;
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("maker"));
        db.setDatabaseName(path);
        ok = db.open();
        QSqlQuery q(db);
        ok = ok && q.exec(QStringLiteral("pragma journal_mode=wal")) && q.exec(QStringLiteral("pragma wal_autocheckpoint=0"));
        for (const QString& sql : statements)
            ok = ok && q.exec(sql);
        EXPECT_TRUE(ok) << q.lastError().text().toStdString();
        q.finish();
        log = fileBytes(path + QStringLiteral("-wal"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("maker"));
    if (keepLog) {
        QFile::remove(path + QStringLiteral("-shm"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(before) == before.size());
    }
    return log;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// The program's file as a finished run leaves it, without a log beside it.
void programsFile()
{
    TTelvoraDatabase db;
    startUp(db);
}

// Starts the program on a file it must refuse: it ends by itself with 1 and
// says `text` on stderr; the database and its log stay byte for byte.
void expectRefusedStart(const TempHome& home, const QByteArray& text)
{
    const QString path = home.databasePath();
    const QByteArray file = fileBytes(path);
    const QByteArray log = fileBytes(path + QStringLiteral("-wal"));
    Program program;
    ASSERT_NO_FATAL_FAILURE(program.start(home));
    ASSERT_TRUE(waitOrKill(program.process, 20000)) << "a refused start must end the program";
    program.log += program.process.readAllStandardError();
    EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.process.exitCode(), 1) << program.log.toStdString();
    EXPECT_TRUE(program.log.contains(text)) << program.log.toStdString();
    EXPECT_TRUE(fileBytes(path) == file) << "the refused database was written to";
    EXPECT_TRUE(fileBytes(path + QStringLiteral("-wal")) == log) << "the log beside it was changed";
}

// Statements whose log, beside another file, makes that file unsound: the
// schema page of a larger database, whose tables reach pages the profile's
// file does not have.
QStringList largerSchema()
{
    return {QStringLiteral("create table big (x)"),
            QStringLiteral("insert into big select randomblob(400) from "
                           "(with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000) select i from n)"),
            QStringLiteral("pragma wal_checkpoint(truncate)"),
            QStringLiteral("create table later (a)")};
}

} // namespace

TEST(StartupRefusal, aNewerProgramsDatabaseEndsTheStartWithItsMessageAndIsNotWritten)
{
    TempHome home;
    programsFile();
    const QString path = home.databasePath();
    runOnFile(path, {QStringLiteral("update telvora set version = '9.0.0.0'"),
                     QStringLiteral("alter table chats add column mood text not null default ''")});
    ASSERT_FALSE(QFile::exists(path + QStringLiteral("-wal")));
    expectRefusedStart(home, "This database was written by a newer version of Telvora (9.0.0.0). Nothing was changed. "
                             "Start that version, or move the file aside to begin a new one.\n");
    EXPECT_EQ(rows(path, QStringLiteral("select version from telvora")), QStringList{QStringLiteral("9.0.0.0")});
}

TEST(StartupRefusal, aLogThatLeavesTheFileUnsoundIsNotAppliedAndBothFilesStay)
{
    TempHome home;
    programsFile();
    const QString path = home.databasePath();
    const QString other = home.path() + QStringLiteral("/other.db");
    const QByteArray foreign = runOnFile(other, largerSchema(), true);
    ASSERT_FALSE(foreign.isEmpty());
    ASSERT_NO_FATAL_FAILURE(writeFile(path + QStringLiteral("-wal"), foreign));
    expectRefusedStart(home, ("The database " + path + " and the log beside it (" + path + "-wal) do not fit together: ").toUtf8());
}

TEST(StartupRefusal, aSoundLogOfAKilledRunIsAppliedAndTheStartGoesOn)
{
    TempHome home;
    programsFile();
    const QString path = home.databasePath();
    const QByteArray log = runOnFile(path,
                                     {QStringLiteral("insert into chats (chatid, text, inout) values ('room:x', 'from the log', 0)")},
                                     true);
    ASSERT_FALSE(log.isEmpty());
    ASSERT_NO_FATAL_FAILURE(writeFile(path + QStringLiteral("-wal"), log));
    Program program;
    ASSERT_NO_FATAL_FAILURE(program.start(home));
    ASSERT_TRUE(waitForSearchIndex(path, 20000)) << program.log.toStdString();
    EXPECT_TRUE(program.quit()) << program.log.toStdString();
    EXPECT_EQ(rows(path, QStringLiteral("select text from chats")), QStringList{QStringLiteral("from the log")});
}
