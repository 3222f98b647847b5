#pragma once

#include <functional>
#include <optional>

#include <QDateTime>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include "models/device_settings.h"
#include "models/sender.h"
#include "services/link_status.h"
#include "services/store.h"
#include "theme/app_colors.h"
#include "theme/theme_mode.h"

class AlarmRuntime;
class BusyIndicator;
class SenderSheet;
class Card;
class Clock;
class ClockTimer;
class Pill;
class QBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;
class Stat;

namespace home_screen_detail {
class StatusDot;
class ElidingLabel;
class RingButton;
} // namespace home_screen_detail

// The main screen of a paired device: whether alarms can arrive (the live link's state) and
// where the device is paired, with the way to unpair it. It reloads the store every 10 seconds
// and rebuilds, so what the service core stores shows up by itself.
class HomeScreen : public QWidget {
    Q_OBJECT
public:
    using OnUnpaired = std::function<QCoro::Task<>()>;
    using OnThemeMode = std::function<void(ThemeMode)>;

    static constexpr int twoColumnMinWidth = 840;
    static constexpr int columnsMaxWidth = 1100;
    static constexpr int columnGap = 8;
    static constexpr qint64 refreshIntervalMs = 10000;

    // runtime and clock must outlive the screen.
    HomeScreen(Store store, AlarmRuntime *runtime, Clock &clock, OnUnpaired onUnpaired,
               ThemeMode themeMode, OnThemeMode onThemeMode, QWidget *parent = nullptr);
    ~HomeScreen() override;

    // The shell passes every new status of the live link, and the theme mode in force.
    void setStatus(const LinkStatus &status);
    const LinkStatus &status() const { return m_status; }
    void setThemeMode(ThemeMode mode);
    ThemeMode themeMode() const { return m_themeMode; }

    // Answers the next unpair confirmation without showing the dialog (tests).
    static void setNextUnpairAnswer(std::optional<bool> answer);

    // The working copy of the device settings (read from the store the first time).
    const DeviceSettings &settings();

    // What the screen shows, for tests.
    QToolButton *refreshButton() const { return m_refreshButton; }
    QScrollArea *scrollArea() const { return m_scroll; }
    Card *statusCard() const { return m_statusCard; }
    Card *accountCard() const { return m_accountCard; }
    AppColorRole stateColor() const;
    QLabel *stateLabel() const { return m_stateLabel; }
    QLabel *explanationLabel() const { return m_explanation; }
    QLabel *errorLabel() const { return m_errorLabel; }
    Pill *mutePill() const { return m_mutePill; }
    Stat *deviceStat() const { return m_deviceStat; }
    Stat *eventsStat() const { return m_eventsStat; }
    Stat *serverFact() const { return m_serverFact; }
    Stat *deviceIdFact() const { return m_deviceIdFact; }
    QPushButton *unpairButton() const { return m_unpairButton; }
    // The open unpair confirmation, or none.
    QDialog *unpairDialog() const { return m_dialog; }
    int columnCount() const { return m_twoColumns ? 2 : 1; }

    // The senders card, for tests: its add button, the empty-list line, and per sender (by id)
    // its row, the line under the name, the Edit and Ring buttons and the Ring spinner.
    Card *sendersCard() const { return m_sendersCard; }
    QToolButton *addSenderButton() const { return m_addSenderButton; }
    QLabel *sendersEmptyLabel() const { return m_sendersEmpty; }
    QStringList senderRowIds() const;
    QString senderLine(const QString &id) const;
    QToolButton *editSenderButton(const QString &id) const;
    QPushButton *ringButton(const QString &id) const;
    BusyIndicator *ringSpinner(const QString &id) const;
    // The sender whose ring request was started last and has not finished.
    std::optional<QString> ringingSender() const { return m_ringingSender; }
    // The open sender sheet, or none.
    SenderSheet *senderSheet() const;

    // Remaining time (whole microseconds) as "7h" or "59m".
    static QString _short(qint64 remainingUs);
    // A past moment relative to now: "just now", "5m ago", "3h ago", "2d ago".
    static QString _when(const QDateTime &past, const QDateTime &now);

    // The one way settings change: show them, save them, then tell the service core.
    QCoro::Task<> _update(DeviceSettings settings);
    // The app bar's action: re-sync, ask for a fresh status, reload and rebuild.
    QCoro::Task<> _refresh();
    // Asks whether to unpair and, on yes, hands over to the shell.
    QCoro::Task<> _unpair();

    // Senders: add or edit through the sheet, remove (after a revoked answer), and ring.
    QCoro::Task<> _addSender();
    QCoro::Task<> _editSender(Sender sender);
    QCoro::Task<> _removeSender(Sender sender);
    QCoro::Task<> _ring(Sender sender);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    Card *_statusCard();
    Card *_accountCard();
    void _rebuild();
    void _applyColumns();
    void _applyIcons();
    void _send(const char *type);
    QCoro::Task<> _reloadAndRebuild();
    QCoro::Task<bool> _confirmUnpair();

    struct SenderRow {
        QString id;
        QWidget *row = nullptr;
        home_screen_detail::ElidingLabel *name = nullptr;
        home_screen_detail::ElidingLabel *line = nullptr;
        QToolButton *edit = nullptr;
        home_screen_detail::RingButton *ring = nullptr;
        BusyIndicator *spinner = nullptr;
    };
    Card *_sendersCard();
    SenderRow _senderRow(const Sender &sender);
    void _rebuildSenders();
    void _applySenderIcons();
    // Tab walks the cards in reading order, whatever their columns.
    void _applyTabOrder();
    const SenderRow *_findSenderRow(const QString &id) const;
    QCoro::Task<std::optional<Sender>> _openSheet(std::optional<Sender> sender, QWidget *returnFocus);

    Store m_store;
    QPointer<AlarmRuntime> m_runtime;
    Clock &m_clock;
    OnUnpaired m_onUnpaired;
    ThemeMode m_themeMode;
    OnThemeMode m_onThemeMode;

    LinkStatus m_status;
    std::optional<DeviceSettings> m_settings;
    ClockTimer *m_refreshTimer = nullptr;
    bool m_twoColumns = false;
    bool m_columnsPlaced = false;
    // The cards in reading order (the one-column order).
    QList<QWidget *> m_cardOrder;

    QToolButton *m_refreshButton;
    QScrollArea *m_scroll;
    QWidget *m_columns;
    QBoxLayout *m_columnsLayout;
    QVBoxLayout *m_left;
    QVBoxLayout *m_right;

    Card *m_statusCard;
    home_screen_detail::StatusDot *m_dot;
    QLabel *m_stateLabel;
    Pill *m_mutePill;
    QLabel *m_explanation;
    QLabel *m_errorLabel;
    Stat *m_deviceStat;
    Stat *m_eventsStat;

    Card *m_accountCard;
    Stat *m_serverFact;
    Stat *m_deviceIdFact;
    QPushButton *m_unpairButton;
    QPointer<QDialog> m_dialog;

    Card *m_sendersCard;
    QToolButton *m_addSenderButton;
    QLabel *m_sendersEmpty;
    QVBoxLayout *m_senderRows;
    std::vector<SenderRow> m_senderRowViews;
    std::optional<QString> m_ringingSender;
    QPointer<SenderSheet> m_sheet;
};
