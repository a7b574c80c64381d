#pragma once

#include "core/TelvoraCore.h"

#include <QWidget>

class QCloseEvent;
class QPlainTextEdit;

// The main window. `FormCreate` brings the system up in its fixed order and
// `FormDestroy` takes the connections down; the application core does the work.
class TtelvoraForm : public QWidget {
    Q_OBJECT
public:
    explicit TtelvoraForm(QWidget* parent = nullptr);
    ~TtelvoraForm() override;

    // Runs the start-up sequence. A failing step raises (DatabaseError) and the
    // later steps do not run.
    void FormCreate();
    // Runs the shutdown sequence; called once, when the window goes away.
    void FormDestroy();

    void CreateFrames();

    TTelvoraCore& Core() { return m_core; }

private:
    TTelvoraCore m_core;
    QPlainTextEdit* m_log = nullptr;
    bool m_created = false;
    bool m_destroyed = false;
};
