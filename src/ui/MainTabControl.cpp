/*
 * A main tab control: a tab strip stacked above a page stack, where tabs can exist without a place
 * in the strip and still be made active. Each TTab record ties a page to its caption, its
 * visibility and its position in the strip (-1 while hidden). Every selection goes through
 * SetTabIndex, which moves the stack and the strip together and then calls OnChange. Clicks in the
 * strip come back through stripClicked, which maps the strip position back to the tab's index.
 * Badges are QLabel buttons placed on the strip's tabs.
 */
#include "ui/MainTabControl.h"
#include "ui/Contrast.h"
#include "ui/PlainText.h"

#include <QLabel>

#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

TMainTabControl::TMainTabControl(QWidget* parent)
    : QWidget(parent)
    , m_bar(new QTabBar(this))
    , m_stack(new QStackedWidget(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_bar->setExpanding(true);
    m_bar->setDrawBase(false);
    m_bar->setObjectName(QStringLiteral("MainTabStrip"));
    layout->addWidget(m_bar);
    layout->addWidget(m_stack, 1);
    // The strip reports positions in the strip, not tab indices; stripClicked translates them.
    connect(m_bar, &QTabBar::currentChanged, this, &TMainTabControl::stripClicked);
}

QWidget* TMainTabControl::AddTab(const QString& name, const QString& caption, bool visible)
{
    auto* page = new QWidget;
    page->setObjectName(name);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    m_stack->addWidget(page);
    // A hidden tab keeps BarIndex -1. Tabs are only ever appended, so visible tabs take strip
    // positions 0, 1, 2… in the order they were added.
    TTab tab{page, caption, visible, -1};
    if (visible) {
        // Blocked so that currentChanged from the strip cannot reach stripClicked while the new
        // tab is not yet in m_tabs.
        const QSignalBlocker block(m_bar);
        tab.BarIndex = m_bar->addTab(caption);
    }
    m_tabs.append(tab);
    // The first tab added becomes active, whether visible or not; later tabs leave the selection
    // alone.
    if (m_active < 0)
        SetTabIndex(0);
    return page;
}

QWidget* TMainTabControl::Tab(int index) const
{
    return index >= 0 && index < m_tabs.size() ? m_tabs[index].Page : nullptr;
}

QWidget* TMainTabControl::TabByName(const QString& name) const
{
    for (const TTab& t : m_tabs)
        if (t.Page->objectName() == name)
            return t.Page;
    return nullptr;
}

int TMainTabControl::IndexOf(const QWidget* tab) const
{
    for (qsizetype i = 0; i < m_tabs.size(); ++i)
        if (m_tabs[i].Page == tab)
            return int(i);
    return -1;
}

QString TMainTabControl::Caption(int index) const
{
    return index >= 0 && index < m_tabs.size() ? m_tabs[index].Caption : QString();
}

bool TMainTabControl::TabVisible(int index) const
{
    return index >= 0 && index < m_tabs.size() && m_tabs[index].Visible;
}

QStringList TMainTabControl::StripCaptions() const
{
    QStringList captions;
    for (int i = 0; i < m_bar->count(); ++i)
        captions << m_bar->tabText(i);
    return captions;
}

void TMainTabControl::SetTabIndex(int index)
{
    // Out-of-range indices and the current index do nothing, so OnChange fires only on a real
    // change.
    if (index < 0 || index >= m_tabs.size() || index == m_active)
        return;
    m_active = index;
    m_stack->setCurrentWidget(m_tabs[index].Page);
    // A hidden tab leaves the strip as it was: the overlay it marks covers it.
    if (m_tabs[index].BarIndex >= 0) {
        // Without the blocker, setCurrentIndex would come back through currentChanged and
        // stripClicked.
        const QSignalBlocker block(m_bar);
        m_bar->setCurrentIndex(m_tabs[index].BarIndex);
    }
    if (OnChange)
        OnChange(*this);
}

int TMainTabControl::neighbour(int step) const
{
    // Walks outward from the active tab and skips hidden ones. Example: visibility [yes, no, yes],
    // active 0, step +1: i=1 is hidden, i=2 is returned. With m_active -1 and step -1, the loop
    // never runs.
    for (int i = m_active + step; i >= 0 && i < m_tabs.size(); i += step)
        if (m_tabs[i].Visible)
            return i;
    return -1;
}

void TMainTabControl::PreviousTab()
{
    const int i = neighbour(-1);
    if (i >= 0)
        SetTabIndex(i);
}

void TMainTabControl::NextTab()
{
    const int i = neighbour(+1);
    if (i >= 0)
        SetTabIndex(i);
}

void TMainTabControl::CycleTab(int step)
{
    const int count = int(m_tabs.size());
    if (count == 0 || (step != 1 && step != -1))
        return;
    // From a hidden tab (an overlay) the walk starts where it stands, as the strip does.
    for (int n = 1, i = m_active; n <= count; ++n) {
        // The double modulo keeps i in [0, count) for negative steps. Example: i=0, step -1, count
        // 3 gives (-1 % 3 + 3) % 3 = 2. At most count steps are tried, ending on the active tab
        // itself, and SetTabIndex then ignores it.
        i = ((i + step) % count + count) % count;
        if (m_tabs[i].Visible) {
            SetTabIndex(i);
            return;
        }
    }
}

void TMainTabControl::SetStripTab(int n)
{
    for (qsizetype i = 0; i < m_tabs.size(); ++i)
        if (m_tabs[i].BarIndex == n) {
            SetTabIndex(int(i));
            return;
        }
}

void TMainTabControl::SetTabHeight(int height)
{
    m_bar->setFixedHeight(height);
    // The tabs sit 4 px lower than the bar: a height of 30 gives tabs of 26 px.
    m_bar->setStyleSheet(QStringLiteral("QTabBar::tab { height: %1px; }").arg(height - 4));
}

void TMainTabControl::stripClicked(int barIndex)
{
    for (qsizetype i = 0; i < m_tabs.size(); ++i)
        if (m_tabs[i].BarIndex == barIndex) {
            SetTabIndex(int(i));
            return;
        }
}

void TMainTabControl::SetBadge(QWidget* tab, const QString& text)
{
    const int index = IndexOf(tab);
    // A hidden tab has no place in the strip, so it carries no badge.
    if (index < 0 || m_tabs[index].BarIndex < 0)
        return;
    const int at = m_tabs[index].BarIndex;
    // Null when the tab has no right-side button or it is not a QLabel.
    auto* badge = qobject_cast<QLabel*>(m_bar->tabButton(at, QTabBar::RightSide));
    if (text.isEmpty()) {
        if (badge) {
            // The button is taken off the bar before it is deleted.
            m_bar->setTabButton(at, QTabBar::RightSide, nullptr);
            delete badge;
        }
        return;
    }
    if (!badge) {
        badge = telvora::ui::PlainLabel({}, m_bar);
        badge->setObjectName(tab->objectName() + QStringLiteral("Badge"));
        badge->setAlignment(Qt::AlignCenter);
        // The accent as dark as white digits need to read.
        badge->setStyleSheet(QStringLiteral("QLabel { background: %1; color: white; border-radius: 8px; "
                                            "padding: 0 5px; font-weight: bold; min-width: 6px; }")
                                 .arg(telvora::ui::AccentFill().name()));
        m_bar->setTabButton(at, QTabBar::RightSide, badge);
    }
    // An unchanged count returns early and costs no relayout.
    if (badge->text() == text)
        return;
    badge->setText(text);
    // The bar keeps a button at the size it had when the tab was laid out:
    // the badge takes the width its count needs, and the tab is laid out anew.
    badge->setFixedSize(qMax(16, badge->sizeHint().width()), 16);
    m_bar->setTabText(at, m_bar->tabText(at));
}

QString TMainTabControl::Badge(QWidget* tab) const
{
    const int index = IndexOf(tab);
    // Unknown and hidden tabs report an empty text.
    if (index < 0 || m_tabs[index].BarIndex < 0)
        return {};
    const auto* badge = qobject_cast<QLabel*>(m_bar->tabButton(m_tabs[index].BarIndex, QTabBar::RightSide));
    return badge ? badge->text() : QString();
}
