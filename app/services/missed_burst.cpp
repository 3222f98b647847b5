/*
 * Counts every alert added and keeps only the newest, until take hands both out and resets.
 */
#include "services/missed_burst.h"

#include <utility>

void MissedBurst::add(MissedAlert alert)
{
    ++m_count;
    if (m_newest && m_newest->at > alert.at)
        return;
    m_newest = std::move(alert);
}

MissedBurst::Taken MissedBurst::take()
{
    Taken taken{m_count, std::move(m_newest)};
    m_count = 0;
    m_newest.reset();
    return taken;
}
