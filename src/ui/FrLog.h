#pragma once

#include <QStringList>
#include <QWidget>

class QPlainTextEdit;

// The log screen: one read-only memo that keeps every line for the life of the program.
class TFrLog : public QWidget {
    Q_OBJECT
public:
    explicit TFrLog(QWidget* parent = nullptr);

    QPlainTextEdit* mmLog() const { return m_mmLog; }
    // Adds a line at the end; only the new block is laid out, not the whole text.
    void AddLine(const QString& line);
    // The lines held, oldest first.
    QStringList Lines() const;
    // Scrolls to a line (as Lines() counts) and selects it.
    void ShowLine(int line);

private:
    QPlainTextEdit* m_mmLog;
};
