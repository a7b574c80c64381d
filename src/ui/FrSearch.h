#pragma once

#include "core/Search.h"

#include <QElapsedTimer>
#include <QList>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QListWidget;
class QTimer;
class QToolButton;

// The search screen, over the tab area: a back button and the search line, a
// progress line while the history is still being indexed, and the results
// grouped under "Chats", "Infos" and "Log". It searches as the user types,
// once the typing pauses; choosing a result hands it to the owner (OnOpen),
// which goes there.
class TFrSearch : public QWidget {
    Q_OBJECT
public:
    // `logLines` gives the log lines the log screen holds, when a search runs.
    TFrSearch(TSearch& search, std::function<QStringList()> logLines, QWidget* parent = nullptr);

    QLineEdit* SearchLine() const { return m_edit; }
    QListWidget* Results() const { return m_results; }
    QLabel* Progress() const { return m_progress; }
    QToolButton* BackButton() const { return m_back; }

    // Focuses the search line with its text selected, so typing starts a new search.
    void Start();
    // Searches now for what the line holds, without waiting for the pause.
    void Run();
    // The result shown in a row of Results(); null for a group header or no row.
    const TSearchResult* ResultAt(int row) const;
    // Opens the result of a row (OnOpen); a header row does nothing.
    void Choose(int row);

    // Milliseconds of quiet typing before the search runs.
    static constexpr int kPause = 250;

    std::function<void(TFrSearch& Sender, const TSearchResult& Result)> OnOpen;
    std::function<void(TFrSearch& Sender)> OnBack;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void showResults(const TSearchResults& results);
    void indexing(qint64 done, qint64 total);

    TSearch& m_search;
    std::function<QStringList()> m_logLines;
    QToolButton* m_back;
    QLineEdit* m_edit;
    QLabel* m_progress;
    QListWidget* m_results;
    QTimer* m_pause;
    QList<TSearchResult> m_shown;
    QElapsedTimer m_indexingSince;
};
