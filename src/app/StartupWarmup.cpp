#include "StartupWarmup.h"

#include "store/Database.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QString>

#ifdef TELVORA_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

namespace telvora {

StartupWarmup::StartupWarmup()
    : m_thread([this] { run(); })
{
}

StartupWarmup::~StartupWarmup()
{
    if (!m_thread.joinable())
        return;
    {
        const std::lock_guard lock(m_mutex);
        m_cancelled = !m_appReady;
        m_appReady = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void StartupWarmup::Finish()
{
    ApplicationReady();
    if (m_thread.joinable())
        m_thread.join();
}

void StartupWarmup::ApplicationReady()
{
    {
        const std::lock_guard lock(m_mutex);
        m_appReady = true;
    }
    m_changed.notify_all();
}

void StartupWarmup::FontsReady()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_fontsDone; });
}

void StartupWarmup::run()
{
#ifdef TELVORA_HAVE_FONTCONFIG
    // Fontconfig keeps the configuration it loads for the whole process, and
    // loading it is safe beside another thread doing the same.
    FcInit();
#endif
    {
        std::unique_lock lock(m_mutex);
        m_fontsDone = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_appReady; });
        if (m_cancelled)
            return;
    }
    LoadSqlDriver();
    // Qt's font database and the fallback families of the program's font are
    // shared by all threads (a lock guards them; the window's thread waits on
    // it rather than doing the work twice). The font engines are not: each
    // thread loads its own, so the window's first text still loads one.
    QFontDatabase::families();
    QFontMetrics(QGuiApplication::font()).horizontalAdvance(QStringLiteral("telvora"));
}

} // namespace telvora
