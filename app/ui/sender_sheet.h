#pragma once

#include <optional>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "models/sender.h"

class Clock;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

// The sheet in which a sender is added (no sender given) or edited. It rises from the bottom of
// its host over a dimmed screen and closes with the new sender, or with none when cancelled.
// It deletes itself once closed, and its fields with it.
class SenderSheet : public QWidget {
    Q_OBJECT
public:
    static constexpr int maxWidth = 560;
    static constexpr int bottomMargin = 20;

    // Shows a sheet over host. clock names new senders; it must outlive the sheet. The keyboard
    // goes back to returnFocus (or to where it was) when the sheet closes.
    static SenderSheet *open(QWidget *host, std::optional<Sender> sender, Clock &clock,
                             QWidget *returnFocus = nullptr);

    QLineEdit *nameField() const { return m_name; }
    QLineEdit *urlField() const { return m_url; }
    QLineEdit *titleField() const { return m_title; }
    QLineEdit *bodyField() const { return m_body; }
    QPushButton *saveButton() const { return m_save; }
    QPushButton *cancelButton() const { return m_cancel; }
    QWidget *panel() const { return m_panel; }
    QString heading() const;
    // The error shown after a failed save, empty when none.
    QString errorText() const;
    bool isClosed() const { return m_closed; }

    // Checks the fields; closes with the sender they describe, or shows why not.
    void _save();
    // Closes with no result.
    void cancel();
    // Puts what was typed back into the fields (a save that failed, offered again).
    void fill(const Sender &input);
    void showError(const QString &text) { _showError(text); }

Q_SIGNALS:
    // Emitted once, when the sheet closes.
    void finished(std::optional<Sender> result);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    SenderSheet(QWidget *host, std::optional<Sender> sender, Clock &clock);
    void _place();
    void _showError(const QString &text);
    void _close(std::optional<Sender> result);

    std::optional<Sender> m_sender;
    Clock &m_clock;
    // Where the keyboard was before the sheet opened; it goes back there when it closes.
    QPointer<QWidget> m_returnFocus;
    bool m_closed = false;

    QWidget *m_panel;
    QScrollArea *m_scroll;
    QLabel *m_heading;
    QLineEdit *m_name;
    QLineEdit *m_url;
    QLineEdit *m_title;
    QLineEdit *m_body;
    QLabel *m_error;
    QPushButton *m_cancel;
    QPushButton *m_save;
};
