#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

// The first screen's help while no account is stored: how to begin, and the
// same action as the header's "Add Server".
class TWelcome : public QWidget {
    Q_OBJECT
public:
    explicit TWelcome(QWidget* parent = nullptr);

    QLabel* Title() const { return m_title; }
    QLabel* Hint() const { return m_hint; }
    QPushButton* AddServer() const { return m_add; }
    std::function<void()> OnAddServer;

private:
    QLabel* m_title;
    QLabel* m_hint;
    QPushButton* m_add;
};
