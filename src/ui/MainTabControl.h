#pragma once

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>

class QStackedWidget;
class QTabBar;

// A tab control whose tabs can be hidden from the strip and still be made
// active by the program. Each tab is a page widget carrying the tab's name as
// its object name; the strip shows the visible tabs only.
class TMainTabControl : public QWidget {
    Q_OBJECT
public:
    using TChangeEvent = std::function<void(TMainTabControl& Sender)>;

    explicit TMainTabControl(QWidget* parent = nullptr);

    // Adds a tab at the end and returns its page.
    QWidget* AddTab(const QString& name, const QString& caption, bool visible);
    int TabCount() const { return int(m_tabs.size()); }
    QWidget* Tab(int index) const;
    QWidget* TabByName(const QString& name) const;
    int IndexOf(const QWidget* tab) const;
    QString Caption(int index) const;
    bool TabVisible(int index) const;
    // Captions of the tabs the strip shows, in order.
    QStringList StripCaptions() const;

    int TabIndex() const { return m_active; }
    QWidget* ActiveTab() const { return Tab(m_active); }
    void SetTabIndex(int index);
    void SetActiveTab(QWidget* tab) { SetTabIndex(IndexOf(tab)); }

    // The neighbouring visible tab; no wrap-around at either end.
    void PreviousTab();
    void NextTab();
    // The next (`step` +1) or previous (-1) visible tab, from the last back to
    // the first and the other way round (the keyboard's Ctrl+Tab).
    void CycleTab(int step);
    // The strip's `n`th tab (from 0); nothing when there is no such tab.
    void SetStripTab(int n);

    void SetTabHeight(int height);
    // A small badge beside a visible tab's caption (the caption itself stays);
    // an empty text removes it.
    void SetBadge(QWidget* tab, const QString& text);
    QString Badge(QWidget* tab) const;
    QTabBar* TabBar() const { return m_bar; }

    TChangeEvent OnChange;

private:
    struct TTab {
        QWidget* Page = nullptr;
        QString Caption;
        bool Visible = true;
        int BarIndex = -1;
    };
    int neighbour(int step) const;
    void stripClicked(int barIndex);

    QList<TTab> m_tabs;
    QTabBar* m_bar = nullptr;
    QStackedWidget* m_stack = nullptr;
    int m_active = -1;
};
