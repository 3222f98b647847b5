#pragma once

#include <QNetworkInformation>

#include "platform/network_monitor.h"

// Qt's network information (NetworkManager on Linux) where a backend loads. Says "reachable
// again" each time the network rises from nothing, or from the local link only, to a site or
// the internet.
class QtNetworkMonitor final : public NetworkMonitor {
    Q_OBJECT
public:
    explicit QtNetworkMonitor(QObject *parent = nullptr);

    bool isWatching() const override { return m_watching; }

    // The rule, on its own: does going from `before` to `now` bring a hub back within reach?
    static bool cameBack(QNetworkInformation::Reachability before, QNetworkInformation::Reachability now);

private:
    void _onReachabilityChanged(QNetworkInformation::Reachability now);

    bool m_watching = false;
    QNetworkInformation::Reachability m_last = QNetworkInformation::Reachability::Unknown;
};
