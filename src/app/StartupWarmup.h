#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace telvora {

// Start-up work that does not need the window: done on a second core while
// the window's thread starts Qt and builds the form. Each step is one the
// window's thread would otherwise do on first use:
// - the font configuration (reading its files and caches), which the first
//   text measured needs; it starts at once, before Qt;
// then, once the application object exists (Qt finds plugins and fonts through it):
// - loading the SQLite driver plugin and the library behind it, which opening
//   the database needs;
// - filling Qt's font database and the fallbacks of the program's font.
// None changes what the program does: the window's thread waits for a step
// under way (Qt's own locks) or does it itself when this thread is late.
class StartupWarmup {
public:
    StartupWarmup();
    // Joins the thread; a plugin step not yet begun is skipped (the
    // application object may be gone by now).
    ~StartupWarmup();
    StartupWarmup(const StartupWarmup&) = delete;
    StartupWarmup& operator=(const StartupWarmup&) = delete;

    // Called once the application object exists: the plugin step may begin.
    void ApplicationReady();
    // Waits until the font configuration is loaded; called before the first
    // text is measured, so the window's thread does not load a second one.
    void FontsReady();
    // Waits until both steps are done; called before the database is opened,
    // and before the application object goes.
    void Finish();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_appReady = false;
    bool m_fontsDone = false;
    bool m_cancelled = false;
    std::thread m_thread;
};

} // namespace telvora
