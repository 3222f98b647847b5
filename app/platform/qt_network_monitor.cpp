#include "platform/qt_network_monitor.h"

QtNetworkMonitor::QtNetworkMonitor(QObject *parent) : NetworkMonitor(parent)
{
    using Info = QNetworkInformation;
    // Process-wide; a second monitor shares the backend the first one loaded.
    if (!Info::instance() && !Info::loadBackendByFeatures(Info::Feature::Reachability))
        return;
    Info *info = Info::instance();
    if (!info || !info->supports(Info::Feature::Reachability))
        return;
    m_watching = true;
    m_last = info->reachability();
    connect(info, &Info::reachabilityChanged, this, &QtNetworkMonitor::_onReachabilityChanged);
}

bool QtNetworkMonitor::cameBack(QNetworkInformation::Reachability before, QNetworkInformation::Reachability now)
{
    using R = QNetworkInformation::Reachability;
    // A hub may sit on the local site, so a site is enough. Unknown is not news: a backend that
    // knows nothing yet has not seen the network go away.
    const auto reaches = [](R r) { return r == R::Site || r == R::Online; };
    const auto lost = [](R r) { return r == R::Disconnected || r == R::Local; };
    return reaches(now) && (lost(before) || (before == R::Site && now == R::Online));
}

void QtNetworkMonitor::_onReachabilityChanged(QNetworkInformation::Reachability now)
{
    // "Unknown" in between (a backend catching up) leaves the last known state as it was.
    if (now == QNetworkInformation::Reachability::Unknown)
        return;
    const auto before = m_last;
    m_last = now;
    if (cameBack(before, now))
        Q_EMIT reachableAgain();
}
