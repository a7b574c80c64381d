#pragma once

#include <QLabel>
#include <QString>

// Every label of the window shows plain text. QLabel's default guesses: a text
// that starts like a tag becomes rich text, and rich text may load images from
// local files (a chat name `<img src="/dev/zero">` from a server held the window
// for good). Labels are made here, or passed through MakePlain, and a test walks
// the whole window for any that is not plain.
namespace telvora::ui {

QLabel* PlainLabel(const QString& text = {}, QWidget* parent = nullptr);
void MakePlain(QLabel* label);
// A tooltip is rich text whenever it looks like it: this one never is.
QString PlainToolTip(const QString& text);

// A one-line title of outside text (a chat's name): plain, cut with "…" to the
// width it is given, the whole text in its tooltip; a long name never widens
// the window.
class TElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit TElidedLabel(QWidget* parent = nullptr);
    void SetFullText(const QString& text);
    const QString& FullText() const { return m_full; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();
    QString m_full;
};

} // namespace telvora::ui
