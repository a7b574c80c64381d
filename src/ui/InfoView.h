#pragma once

#include <QDialog>

class QTextBrowser;

// An info in full: its caption as the title, its whole text wrapped, paragraphs
// as sent; opened by a click on the info in the list, which shows one line.
class TInfoView : public QDialog {
    Q_OBJECT
public:
    TInfoView(const QString& caption, const QString& text, QWidget* parent = nullptr);

    QTextBrowser* TextView() const { return m_text; }

private:
    QTextBrowser* m_text;
};
