#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QDialog>
#include <QPointer>
#include <QSet>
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
class Chip;
class ClampedLabel;
class Clock;
class ClockTimer;
class IconView;
class Pill;
class QBoxLayout;
class QLabel;
class QLayout;
class QPushButton;
class QScrollArea;
class QSlider;
class QToolButton;
class QVBoxLayout;
class Stat;
class Switch;

namespace home_screen_detail {
class StatusDot;
class ElidingLabel;
class RingButton;

// A pill as a row shows it.
struct PillLook {
    QString text;
    AppColorRole role = AppColorRole::textMuted;
    bool operator==(const PillLook &) const = default;
};

// What one row of the recent alerts card shows.
struct AlertLook {
    QString id;
    QString title;
    QString body;
    QString meta;
    bool acknowledge = false;
    std::vector<PillLook> pills;
    bool operator==(const AlertLook &) const = default;
    // Everything but the meta line, whose times move on by themselves.
    bool sameShape(const AlertLook &o) const
    {
        return id == o.id && title == o.title && body == o.body && acknowledge == o.acknowledge && pills == o.pills;
    }
};

// What one row of the chimes card shows.
struct ChimeLook {
    QString name;
    QString detail;
    bool silent = false;
    bool critical = false;
    bool operator==(const ChimeLook &) const = default;
};

// One row of the recent alerts card.
class AlertRow : public QWidget {
    Q_OBJECT
public:
    AlertRow(const AlertLook &look, QWidget *parent);
    const QString &alertId() const { return m_id; }
    QLabel *titleLabel() const { return m_title; }
    // None when the alert has no body.
    ClampedLabel *bodyLabel() const { return m_body; }
    QLabel *metaLabel() const { return m_meta; }
    // None unless the alert waits for an acknowledgement.
    QPushButton *acknowledgeButton() const { return m_acknowledge; }
    const QList<Pill *> &pills() const { return m_pills; }
    void setMeta(const QString &meta);

private:
    QString m_id;
    QLabel *m_title;
    ClampedLabel *m_body = nullptr;
    QLabel *m_meta;
    QPushButton *m_acknowledge = nullptr;
    QList<Pill *> m_pills;
};

// One row of the chimes card.
class ChimeRow : public QWidget {
    Q_OBJECT
public:
    ChimeRow(const ChimeLook &look, QWidget *parent);
    IconView *icon() const { return m_icon; }
    QLabel *nameLabel() const { return m_name; }
    QLabel *detailLabel() const { return m_detail; }
    // None unless the chime is critical.
    Pill *criticalPill() const { return m_critical; }

private:
    IconView *m_icon;
    QLabel *m_name;
    QLabel *m_detail;
    Pill *m_critical = nullptr;
};
} // namespace home_screen_detail

// The main screen of a paired device: whether alarms can arrive (the live link's state), this
// device's own settings, the chimes and alerts it holds, and where the device is paired, with
// the way to unpair it. It reloads the store every 10 seconds and rebuilds, so what the service
// core stores shows up by itself.
class HomeScreen : public QWidget {
    Q_OBJECT
public:
    using OnUnpaired = std::function<QCoro::Task<>()>;
    using OnThemeMode = std::function<void(ThemeMode)>;
    using AlertRow = home_screen_detail::AlertRow;
    using ChimeRow = home_screen_detail::ChimeRow;

    static constexpr int twoColumnMinWidth = 840;
    static constexpr int columnsMaxWidth = 1100;
    static constexpr int columnGap = 8;
    static constexpr qint64 refreshIntervalMs = 10000;
    // The recent alerts card lists this many; the rest are counted.
    static constexpr int alertRowsShown = 8;
    static constexpr int volumeSteps = 1000;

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
    Card *overridesCard() const { return m_overridesCard; }
    Card *platformCard() const { return m_platformCard; }
    Card *appearanceCard() const { return m_appearanceCard; }
    Card *intervalCard() const { return m_intervalCard; }
    Card *chimesCard() const { return m_chimesCard; }
    Card *recentAlertsCard() const { return m_recentAlertsCard; }
    QSlider *volumeSlider() const { return m_volumeSlider; }
    QLabel *volumeLabel() const { return m_volumeLabel; }
    Switch *soundSwitch() const { return m_soundSwitch; }
    Switch *visualSwitch() const { return m_visualSwitch; }
    const QList<QPushButton *> &muteButtons() const { return m_muteButtons; }
    QPushButton *unmuteButton() const { return m_unmuteButton; }
    const QList<Chip *> &intervalChips() const { return m_intervalChips; }
    const QList<Chip *> &appearanceChips() const { return m_appearanceChips; }
    const QList<ChimeRow *> &chimeRows() const { return m_chimeRows; }
    QLabel *chimesEmptyLabel() const { return m_chimesEmpty; }
    const QList<AlertRow *> &alertRows() const { return m_alertRows; }
    QLabel *alertsEmptyLabel() const { return m_alertsEmpty; }
    QLabel *olderAlertsLabel() const { return m_olderAlerts; }
    QLabel *alertsNoteLabel() const { return m_alertsNote; }
    QPushButton *clearAlertsButton() const { return m_clearAlertsButton; }

    // Remaining time (whole microseconds) as "7h" or "59m".
    static QString _short(qint64 remainingUs);
    // A past moment relative to now: "just now", "5m ago", "3h ago", "2d ago".
    static QString _when(const QDateTime &past, const QDateTime &now);
    // A volume of 0.0 to 1.0 as a whole percentage, halves away from zero: "13%".
    static QString _percent(double volume);
    // A mute button's label: "30m", "2h".
    static QString _muteLabel(int minutes);
    // An interval chip's label: "15s", "1m".
    static QString _intervalLabel(qint64 seconds);

    // The one way settings change: show them, save them, then tell the service core.
    QCoro::Task<> _update(DeviceSettings settings);
    // The app bar's action: re-sync, ask for a fresh status, reload and rebuild.
    QCoro::Task<> _refresh();
    // Asks whether to unpair and, on yes, hands over to the shell.
    QCoro::Task<> _unpair();
    // Marks an alert acknowledged here; the core passes it on to the hub when it was found.
    QCoro::Task<> _acknowledge(QString id);
    // Forgets the local alert list (the hub's history stays).
    QCoro::Task<> _clearAlerts();

    // Senders: add or edit through the sheet, remove (after a revoked answer), and ring.
    QCoro::Task<> _addSender();
    QCoro::Task<> _editSender(Sender sender);
    QCoro::Task<> _removeSender(Sender sender);
    QCoro::Task<> _ring(Sender sender);

protected:
    // Enter on a focused button presses it, as Space does.
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    Card *_statusCard();
    Card *_accountCard();
    void _rebuild();
    void _applyColumns();
    void _applyTabOrder();
    void _applyIcons();

    // Settings: "This device", the platform card, appearance, check-in interval.
    Card *_overridesCard();
    QWidget *_muteButtons(QWidget *parent);
    Card *_platformCard();
    Card *_desktopCard();
    Card *_appearanceCard();
    Card *_intervalCard();
    void _showSettings(const DeviceSettings &working);
    void _changeSettings(DeviceSettings settings);
    void _onVolumeMoved(int position);
    void _mute(int minutes);
    void _chooseThemeMode(ThemeMode mode);
    QCoro::Task<> _refreshDndAccess();
    QCoro::Task<> _refreshHostPlatform();

    // What the device holds: chimes and recent alerts.
    Card *_chimesCard();
    Card *_recentAlertsCard();
    AlertRow *_alertRow(const home_screen_detail::AlertLook &look, QWidget *parent);
    void _showChimes();
    void _showAlerts();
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
    const SenderRow *_findSenderRow(const QString &id) const;
    // input fills the fields and error shows above the buttons: a save that failed, offered again.
    QCoro::Task<std::optional<Sender>> _openSheet(std::optional<Sender> sender, QWidget *returnFocus,
                                                  std::optional<Sender> input = std::nullopt, QString error = {});
    // Empty when saved, else what to tell the person.
    static QCoro::Task<QString> _saveSenders(Store store, std::vector<Sender> list);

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
    // Alerts whose acknowledgement is on its way; a second press sends nothing.
    QSet<QString> m_acknowledging;

    Card *m_sendersCard;
    QToolButton *m_addSenderButton;
    QLabel *m_sendersEmpty;
    QVBoxLayout *m_senderRows;
    std::vector<SenderRow> m_senderRowViews;
    std::optional<QString> m_ringingSender;
    QPointer<SenderSheet> m_sheet;
    // The cards in reading order for the current columns (left column first).
    QList<QWidget *> m_cardOrder;

    Card *m_overridesCard;
    IconView *m_volumeIcon;
    QSlider *m_volumeSlider;
    QLabel *m_volumeLabel;
    Switch *m_soundSwitch;
    Switch *m_visualSwitch;
    QList<QPushButton *> m_muteButtons;
    QPushButton *m_unmuteButton;
    Card *m_platformCard;
    Card *m_appearanceCard;
    QList<Chip *> m_appearanceChips;
    Card *m_intervalCard;
    QList<Chip *> m_intervalChips;
    // Answers of the start-up queries. On the desktop both are no and change nothing shown.
    bool m_dndGranted = false;
    bool m_onChromeOS = false;

    Card *m_chimesCard;
    QLabel *m_chimesEmpty;
    QVBoxLayout *m_chimeRowsLayout;
    QList<ChimeRow *> m_chimeRows;
    std::vector<home_screen_detail::ChimeLook> m_chimeLooks;

    Card *m_recentAlertsCard;
    QLabel *m_alertsEmpty;
    QVBoxLayout *m_alertRowsLayout;
    QList<AlertRow *> m_alertRows;
    std::vector<home_screen_detail::AlertLook> m_alertLooks;
    QLabel *m_olderAlerts;
    QLabel *m_alertsNote;
    QPushButton *m_clearAlertsButton;
};
