/*
 * Runs the search screen: a query line, a progress line for indexing and a list of results in
 * three groups (chats, infos, log). Typing restarts a single-shot pause timer, and when it fires
 * Run asks the search service, passing the log lines from the callback, and showResults rebuilds
 * the list. Each result row stores its HTML for the delegate to draw and its index into m_shown,
 * which ResultAt reads back so that Choose can hand a copy to OnOpen. Header and "No results" rows
 * carry no index, so they can never be opened.
 */
#include "ui/FrSearch.h"

#include "core/CoreFunctions.h"
#include "ui/BubbleDelegate.h"
#include "ui/Lang.h"
#include "ui/ListKeys.h"
#include "ui/PlainText.h"
#include "base/OutsideText.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Where a result row keeps its HTML and its place in the results shown.
constexpr int kHtmlRole = Qt::UserRole + 1;
// Set only on result rows; headers and the "No results" row lack it, which is how ResultAt tells
// them apart.
constexpr int kResultRole = Qt::UserRole + 2;
// The progress line appears only when indexing takes longer than this.
constexpr qint64 kProgressAfterMs = 700;

// Draws a row's HTML (title line and excerpt with the matching words in bold).
class THtmlDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QString html = index.data(kHtmlRole).toString();
        // Rows without HTML (group headers, "No results") are drawn as ordinary items.
        if (html.isEmpty()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        // The style draws only the background and the selection with the text cleared; the HTML is
        // then drawn over them by the document.
        opt.text.clear();
        QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
        QTextDocument doc;
        layOut(doc, html, option);
        painter->save();
        // Offset by kMargin across and half of it down, so the text starts at (8, 4) inside the
        // row.
        painter->translate(option.rect.topLeft() + QPoint(kMargin, kMargin / 2));
        QAbstractTextDocumentLayout::PaintContext context;
        context.palette = option.palette;
        if (option.state & QStyle::State_Selected)
            context.palette.setColor(QPalette::Text, option.palette.color(QPalette::HighlightedText));
        doc.documentLayout()->draw(painter, context);
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QString html = index.data(kHtmlRole).toString();
        // The extra kMargin keeps plain rows the same padding as HTML rows.
        if (html.isEmpty())
            return QStyledItemDelegate::sizeHint(option, index) + QSize(0, kMargin);
        QTextDocument doc;
        layOut(doc, html, option);
        // Height is the laid-out document plus the margin; the width is whatever the view gave.
        return {option.rect.width(), int(doc.size().height()) + kMargin};
    }

private:
    static constexpr int kMargin = 8;

    static void layOut(QTextDocument& doc, const QString& html, const QStyleOptionViewItem& option)
    {
        doc.setDefaultFont(option.font);
        doc.setDocumentMargin(0);
        doc.setHtml(html);
        // Both paint and sizeHint lay out through here, so both wrap at the same width. The list's
        // own width is preferred over the row rectangle, which may not hold a real width yet when
        // sizeHint is asked.
        const int width = option.widget ? option.widget->width() : option.rect.width();
        // Example: a list 400 wide gives 400 - 16 - 16 = 368; a very narrow list still wraps at
        // 80.
        doc.setTextWidth(qMax(80, width - 2 * kMargin - 16));
    }
};

QString titleLine(const TSearchResult& r)
{
    QStringList parts;
    // A header is one line: a server's ten-thousand-character name is cut.
    constexpr qsizetype kShown = 80;
    if (!r.Title.isEmpty())
        parts << QStringLiteral("<b>") + telvora::text::Elide(r.Title, kShown).toHtmlEscaped() + QStringLiteral("</b>");
    if (!r.Sender.isEmpty())
        parts << telvora::text::Elide(telvora::text::Isolate(r.Sender), kShown).toHtmlEscaped();
    if (!r.When.isNull())
        parts << DateTimeStr(r.When).toHtmlEscaped();
    return parts.join(QStringLiteral(" &middot; "));
}

} // namespace

TFrSearch::TFrSearch(TSearch& search, std::function<QStringList()> logLines, QWidget* parent)
    : QWidget(parent)
    , m_search(search)
    , m_logLines(std::move(logLines))
    , m_back(new QToolButton)
    , m_edit(new QLineEdit)
    , m_progress(telvora::ui::PlainLabel())
    , m_results(new QListWidget)
    , m_pause(new QTimer(this))
{
    setObjectName(QStringLiteral("FrSearch"));
    setAutoFillBackground(true);

    auto* toolBar = new QWidget;
    toolBar->setObjectName(QStringLiteral("ToolBar"));
    toolBar->setFixedHeight(40);
    m_back->setObjectName(QStringLiteral("SearchBack"));
    m_back->setArrowType(Qt::LeftArrow);
    m_back->setAutoRaise(true);
    m_back->setFixedWidth(44);
    m_back->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    m_edit->setObjectName(QStringLiteral("SearchLine"));
    m_edit->setPlaceholderText(TLang::Text("Search chats, infos and the log"));
    m_edit->setClearButtonEnabled(true);
    auto* bar = new QHBoxLayout(toolBar);
    bar->setContentsMargins(0, 4, 8, 4);
    bar->setSpacing(4);
    bar->addWidget(m_back);
    bar->addWidget(m_edit, 1);

    m_progress->setObjectName(QStringLiteral("SearchProgress"));
    m_progress->setContentsMargins(8, 2, 8, 2);
    m_progress->hide();

    m_results->setObjectName(QStringLiteral("SearchResults"));
    m_results->setItemDelegate(new THtmlDelegate(m_results));
    m_results->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_results->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_results->setResizeMode(QListView::Adjust);
    m_results->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolBar);
    layout->addWidget(m_progress);
    layout->addWidget(m_results, 1);

    m_pause->setSingleShot(true);
    m_pause->setInterval(kPause);
    connect(m_pause, &QTimer::timeout, this, &TFrSearch::Run);
    // Every change restarts the timer, so the search runs only once the text has been still for
    // kPause.
    connect(m_edit, &QLineEdit::textChanged, m_pause, qOverload<>(&QTimer::start));
    // Enter does not wait for the pause: it searches at once, then opens the first row that is a
    // result, skipping the group header above it.
    connect(m_edit, &QLineEdit::returnPressed, this, [this] {
        Run();
        for (int row = 0; row < m_results->count(); ++row)
            if (ResultAt(row)) {
                Choose(row);
                return;
            }
    });
    connect(m_results, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { Choose(m_results->row(item)); });
    // Space too, as on the other lists; Enter goes the same way rather than through itemActivated.
    telvora::ui::OpenOnKeys(*m_results, [this](const QModelIndex& index) { Choose(index.row()); });
    connect(m_back, &QToolButton::clicked, this, [this] {
        if (OnBack)
            OnBack(*this);
    });
    connect(&m_search, &TSearch::indexing, this, &TFrSearch::indexing);
}

void TFrSearch::Start()
{
    m_edit->setFocus();
    m_edit->selectAll();
}

void TFrSearch::Run()
{
    m_pause->stop();
    // Without a log-lines callback the log group gets nothing to search.
    showResults(m_search.Find(m_edit->text(), m_logLines ? m_logLines() : QStringList()));
}

const TSearchResult* TFrSearch::ResultAt(int row) const
{
    const QListWidgetItem* item = m_results->item(row);
    if (!item)
        return nullptr;
    const QVariant at = item->data(kResultRole);
    if (!at.isValid())
        return nullptr;
    const int i = at.toInt();
    // An index past m_shown yields null rather than reading outside the list.
    return i >= 0 && i < m_shown.size() ? &m_shown[i] : nullptr;
}

void TFrSearch::Choose(int row)
{
    const TSearchResult* result = ResultAt(row);
    if (!result || !OnOpen)
        return;
    // A copy: opening may run a new search, which replaces the results.
    const TSearchResult chosen = *result;
    OnOpen(*this, chosen);
}

void TFrSearch::keyPressEvent(QKeyEvent* event)
{
    // Without an OnBack handler Escape falls through to the base class.
    if (event->key() == Qt::Key_Escape && OnBack) {
        OnBack(*this);
        return;
    }
    // Down only moves into the list when there is something in it; otherwise the key goes on as
    // usual.
    if (event->key() == Qt::Key_Down && m_edit->hasFocus() && m_results->count() > 0) {
        m_results->setFocus();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TFrSearch::showResults(const TSearchResults& results)
{
    m_results->clear();
    // m_shown is emptied together with the list, so the indices stored on the new rows start again
    // from 0.
    m_shown.clear();
    const auto group = [this](const char* name, const QList<TSearchResult>& list) {
        if (list.isEmpty())
            return;
        auto* header = new QListWidgetItem(TLang::Text(name), m_results);
        QFont bold = header->font();
        bold.setBold(true);
        header->setFont(bold);
        header->setFlags(Qt::NoItemFlags);
        for (const TSearchResult& r : list) {
            auto* item = new QListWidgetItem(m_results);
            const QString title = titleLine(r);
            // A message whose account went before it was sent must not pass for a delivered one.
            const QString note = r.Delivery == TDelivery::Abandoned
                ? TLang::Text(TBubbleDelegate::AbandonedText) : QString();
            QString html = title.isEmpty() ? r.Excerpt : title + QStringLiteral("<br>") + r.Excerpt;
            if (!note.isEmpty())
                html += QStringLiteral("<br><i>") + note.toHtmlEscaped() + QStringLiteral("</i>");
            item->setData(kHtmlRole, html);
            // Taken before the append below, so it is the position the result will have in
            // m_shown.
            item->setData(kResultRole, int(m_shown.size()));
            // The plain text, for accessibility and tests.
            QTextDocument plain;
            plain.setHtml(r.Excerpt);
            // The note about an abandoned message is added to the plain text too, so it is not
            // lost there either.
            item->setText(note.isEmpty() ? plain.toPlainText() : plain.toPlainText() + QLatin1Char('\n') + note);
            m_shown.append(r);
        }
    };
    group("Chats", results.Chats);
    group("Infos", results.Infos);
    group("Log", results.Log);
    // An empty or term-less query shows an empty list rather than "No results".
    if (results.IsEmpty() && !telvora::search::Terms(m_edit->text()).isEmpty()) {
        auto* none = new QListWidgetItem(TLang::Text("No results"), m_results);
        none->setFlags(Qt::NoItemFlags);
    }
}

void TFrSearch::indexing(qint64 done, qint64 total)
{
    // A finished run, or no total to measure against, hides the line and resets the clock, so the
    // next run waits again before showing anything.
    if (total <= 0 || done >= total) {
        m_progress->hide();
        m_indexingSince.invalidate();
        return;
    }
    if (!m_indexingSince.isValid())
        m_indexingSince.start();
    // Short runs never show the line; it appears only once indexing has lasted 700 ms.
    if (m_indexingSince.elapsed() < kProgressAfterMs)
        return;
    // Integer percent: 37 of 200 done gives 3700 / 200 = 18.
    m_progress->setText(TLang::Text("Indexing the history: %1 %").arg(done * 100 / total));
    m_progress->show();
}
