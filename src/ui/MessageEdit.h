#pragma once

#include <QPlainTextEdit>

// The line a message is written in: Enter sends, Shift+Enter starts a new
// line, and the edit grows with its text up to a few lines, then scrolls.
// It keeps the text()/setText() of a line edit, which its users and tests call.
class TMessageEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int MaxLines = 5;

    explicit TMessageEdit(QWidget* parent = nullptr);

    QString text() const { return toPlainText(); }
    void setText(const QString& text) { setPlainText(text); }
    // Whether there is nothing to send: empty or only white space.
    bool IsBlank() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // Enter (without Shift) was pressed.
    void returnPressed();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    int heightFor(int lines) const;
    void fit();
};
