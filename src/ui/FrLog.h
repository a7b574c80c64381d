#pragma once

#include <QStringList>
#include <QList>
#include <QTimer>
#include <QWidget>

class QPlainTextEdit;
class TLogBook;

// The log screen: one read-only memo showing the lines the log book holds, the
// newest at the end. New lines are gathered and shown at most once per frame,
// a bounded number per frame, and lines the book has dropped leave the memo
// too, so the memo is bounded like the book. Its context menu can open the log
// file, which has every line whole.
class TFrLog : public QWidget {
    Q_OBJECT
public:
    explicit TFrLog(TLogBook& book, QWidget* parent = nullptr);

    QPlainTextEdit* mmLog() const { return m_mmLog; }
    // The lines held, oldest first.
    QStringList Lines() const;
    // Scrolls to a line (as Lines() counts) and selects it.
    void ShowLine(int line);
    // Brings the memo up to date with the book now (the frame timer does this by itself).
    void ShowPending();
    // The text the memo shows for a line of the book.
    static QString ViewText(const QString& text, qsizetype more);

private:
    void lineAdded();
    // Shows at most `most` of the lines not shown yet, oldest first; the number shown.
    qint64 showLines(qint64 most);
    void showContextMenu(const QPoint& at);

    TLogBook& m_book;
    QPlainTextEdit* m_mmLog;
    QTimer m_frame;
    qint64 m_shownFirst = 0;  // sequence number of the oldest line in the memo
    QList<int> m_blocks;      // text blocks of each line in the memo, oldest first
    qint64 m_frameLines = 128; // new lines a frame takes, after what the last frames cost
};
