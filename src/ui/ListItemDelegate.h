#pragma once

#include <QStyledItemDelegate>

#include <functional>

class QAbstractItemModel;
class QListView;
class QWidget;

// Draws a list item as its text with a detail line beneath, both taken from
// named fields of the model (a role name of a list model, or a column header of
// a table model). With a group field set, a header row showing that field is
// drawn above every item whose group value differs from the item before it.
class TListItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    TListItemDelegate(QString textField, QString detailField, QObject* parent = nullptr);

    void SetGroupField(const QString& field) { m_groupField = field; }
    // Items for which this answers true carry a red mark at their right end.
    std::function<bool(const QModelIndex& index)> Marked;
    // The red mark itself, filling `box`.
    static void PaintMark(QPainter* painter, const QRect& box, const QFont& font);

    // Sets up a frame's list `ListView1`: this delegate over `model`, read-only,
    // no horizontal scrolling, filling `frame`.
    void AttachTo(QListView& list, QAbstractItemModel& model, QWidget& frame);

    static constexpr int kItemHeight = 56;
    static constexpr int kHeaderHeight = 28;

    // The value of a named field at `index`'s row; null when the model has no such field.
    static QVariant Field(const QModelIndex& index, const QString& name);
    // Whether a header row stands above `index`.
    bool StartsGroup(const QModelIndex& index) const;
    QString Text(const QModelIndex& index) const { return Field(index, m_textField).toString(); }
    QString Detail(const QModelIndex& index) const { return Field(index, m_detailField).toString(); }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    QString m_textField;
    QString m_detailField;
    QString m_groupField;
};
