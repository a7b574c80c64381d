#pragma once

#include <QLabel>

class TTelvoraCore;

// A bar in the window that says, in plain words, what keeps received messages
// from being stored (the disk is full, the file is read-only, locked by another
// program, damaged, gone) and how many wait; hidden while all is well. It
// follows the core's storageChanged.
class TStorageBanner : public QLabel {
    Q_OBJECT
public:
    explicit TStorageBanner(TTelvoraCore& core, QWidget* parent = nullptr);

    // Reads the core's state again (also on every storageChanged).
    void Refresh();

private:
    TTelvoraCore& m_core;
};

// The same kind of bar for the log file: shown while it cannot be written
// ("The log file cannot be written: disk full. Messages are still stored."),
// gone once it is written again. It follows the core's logFileChanged.
class TLogFileBanner : public QLabel {
    Q_OBJECT
public:
    explicit TLogFileBanner(TTelvoraCore& core, QWidget* parent = nullptr);

    void Refresh();

private:
    TTelvoraCore& m_core;
};
