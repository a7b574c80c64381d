/*
 * Two warning bars for storage problems and log file problems. Each reads the core's state on
 * construction and on the core's signal. Each is hidden and emptied while there is no problem, and
 * otherwise shows a message from TLang::Text.
 */
#include "ui/StorageBanner.h"

#include "core/TelvoraCore.h"
#include "ui/Contrast.h"
#include "ui/Lang.h"
#include "ui/PlainText.h"

namespace {

// Maps a fault to its message; Io and Refused share one. None gives nullptr, which Refresh takes
// as "hide".
const char* problemText(TStorageFault fault)
{
    switch (fault) {
    case TStorageFault::Locked:
        return "The message file is locked by another program.";
    case TStorageFault::Full:
        return "The disk is full.";
    case TStorageFault::ReadOnly:
        return "The message file is read-only.";
    case TStorageFault::Damaged:
        return "The message file is damaged.";
    case TStorageFault::Missing:
        return "The message file was deleted or replaced. Restart the program.";
    case TStorageFault::Io:
    case TStorageFault::Refused:
        return "The message file cannot be written.";
    case TStorageFault::None:
        break;
    }
    return nullptr;
}

void dressAsBanner(QLabel& label)
{
    telvora::ui::MakePlain(&label);
    label.setWordWrap(true);
    label.setMargin(6);
    // Yellow on the window's colour, light or dark.
    telvora::ui::DressBar(label, QColor(0xFF, 0xC1, 0x07), 0.45);
}

} // namespace

TStorageBanner::TStorageBanner(TTelvoraCore& core, QWidget* parent)
    : QLabel(parent)
    , m_core(core)
{
    setObjectName(QStringLiteral("StorageBanner"));
    dressAsBanner(*this);
    connect(&m_core, &TTelvoraCore::storageChanged, this, &TStorageBanner::Refresh);
    // The first Refresh shows any fault that already exists, before any signal arrives.
    Refresh();
}

void TStorageBanner::Refresh()
{
    const char* problem = problemText(m_core.StorageProblem());
    if (!problem) {
        hide();
        // Cleared so that an old message does not come back with the next show.
        clear();
        return;
    }
    QString text = TLang::Text(problem);
    const int waiting = m_core.Incoming().Waiting();
    // The count is filled in after the lookup, so %1 stays in the key. Three waiting messages
    // append " 3 received messages wait to be stored."
    if (waiting > 0)
        text += QLatin1Char(' ') + TLang::Text("%1 received messages wait to be stored.").arg(waiting);
    setText(text);
    show();
}

TLogFileBanner::TLogFileBanner(TTelvoraCore& core, QWidget* parent)
    : QLabel(parent)
    , m_core(core)
{
    setObjectName(QStringLiteral("LogFileBanner"));
    dressAsBanner(*this);
    connect(&m_core, &TTelvoraCore::logFileChanged, this, &TLogFileBanner::Refresh);
    Refresh();
}

void TLogFileBanner::Refresh()
{
    const QString reason = m_core.LogFileProblem();
    if (reason.isEmpty()) {
        hide();
        clear();
        return;
    }
    setText(TLang::Text("The log file cannot be written: %1. Messages are still stored.")
                .arg(TLang::Text(reason.toUtf8().constData())));
    show();
}
