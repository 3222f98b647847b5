#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include "services/store.h"

class Clock;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace pair_screen_detail {
class ErrorBox;
} // namespace pair_screen_detail
class BusyIndicator;

// The screen of a device that is not paired: the hub's address, a name for the device and the
// pairing code from the hub's web console. A successful pairing is saved in the store and then
// handed to the shell's onPaired, which replaces this screen.
class PairScreen : public QWidget {
    Q_OBJECT
public:
    using OnPaired = std::function<QCoro::Task<>()>;

    static constexpr int columnMaxWidth = 420;
    static constexpr int busyIndicatorSize = 18;

    // clock runs the request's time limit; it must outlive the screen.
    PairScreen(Store store, OnPaired onPaired, Clock &clock, QWidget *parent = nullptr);
    ~PairScreen() override;

    // The name offered for this device, and sent when the name field is left empty.
    static QString defaultDeviceName();

    // For tests and the shell.
    QLineEdit *serverField() const { return m_server; }
    QLineEdit *nameField() const { return m_name; }
    QLineEdit *codeField() const { return m_code; }
    QPushButton *pairButton() const { return m_pairButton; }
    QScrollArea *scrollArea() const { return m_scroll; }
    QWidget *column() const { return m_column; }
    // The error shown, empty when none.
    QString errorText() const { return m_error.value_or(QString()); }
    bool isErrorShown() const;
    bool isBusy() const { return m_busy; }
    // Shows an error that did not come from this screen's own pairing (an unpairing cut short).
    void showError(const QString &text);

    // Pairs with what the fields hold. Does nothing while a pairing is already running.
    QCoro::Task<> _pair();

private:
    void _startPairing();
    void _render();

    Store m_store;
    OnPaired m_onPaired;
    Clock &m_clock;

    bool m_busy = false;
    std::optional<QString> m_error;

    QScrollArea *m_scroll;
    QWidget *m_column;
    QLineEdit *m_server;
    QLineEdit *m_name;
    QLineEdit *m_code;
    pair_screen_detail::ErrorBox *m_errorBox;
    QPushButton *m_pairButton;
    BusyIndicator *m_busyIndicator;
};
