#pragma once

#include <functional>

#include <QPointer>
#include <QWidget>

class Clock;
class ClockTimer;
class QAbstractButton;
class QKeyEvent;
class QLabel;

// What a message bar shows besides its text.
struct MessageBarOptions {
    // No action button while empty.
    QString actionLabel;
    std::function<void()> onAction;
    // 0: stays until closed or replaced.
    qint64 durationMs = 4000;
    // Drawn in the danger colour (for failures).
    bool danger = false;
};

// A short message at the bottom of a window or screen, with an optional action and a close
// button (Escape closes it too). A plain message goes away by itself; one with an action stays
// until acted on or closed. A new message on the same host replaces the one shown there, and
// none covers a sheet's buttons (keepClear).
class MessageBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int maxWidth = 560;
    static constexpr int margin = 16;

    using Options = MessageBarOptions;

    // Shows text over the bottom of host. The bar belongs to host and deletes itself when it
    // goes; the returned pointer is valid until then (hold it in a QPointer).
    static MessageBar *showMessage(QWidget *host, const QString &text, const Options &options,
                                   Clock &clock);
    static MessageBar *showMessage(QWidget *host, const QString &text, const Options &options = {});
    // The bar shown over host, or none.
    static MessageBar *current(const QWidget *host);

    QString text() const;
    bool isDanger() const { return m_options.danger; }
    QAbstractButton *actionButton() const { return m_action; }

    QAbstractButton *closeButton() const { return m_close; }

    // Takes the bar away now.
    void dismiss();
    // Messages never cover this widget (a sheet's buttons): bars over its window stay above it.
    static void keepClear(QWidget *widget);

    int heightForWidth(int width) const override;
    bool hasHeightForWidth() const override { return true; }

Q_SIGNALS:
    void actionTriggered();
    // The bar is going away (timed out, dismissed, action pressed or replaced).
    void closed();

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    MessageBar(QWidget *host, const QString &text, Options options, Clock &clock);
    void _place();
    void _placeLater();
    void _applyColors();
    QColor _background() const;
    QColor _foreground() const;

    Options m_options;
    QLabel *m_label;
    QAbstractButton *m_action = nullptr;
    QAbstractButton *m_close = nullptr;
    ClockTimer *m_timer = nullptr;
    bool m_closing = false;
    bool m_placePending = false;
};
