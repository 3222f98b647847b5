/*
 * Turns link states into their words and reads a status snapshot from a message's JSON.
 */
#include "services/link_status.h"

QString linkStateName(LinkState state)
{
    switch (state) {
    case LinkState::offline:
        return QStringLiteral("offline");
    case LinkState::connecting:
        return QStringLiteral("connecting");
    case LinkState::live:
        return QStringLiteral("live");
    case LinkState::retrying:
        return QStringLiteral("retrying");
    }
    // This is reached only for a value outside the four enumerators.
    return QStringLiteral("offline");
}

LinkStatus LinkStatus::fromMap(const Json &map)
{
    LinkStatus s;
    s.state = json_util::strictString(map, "state", s.state);
    s.error = json_util::strictOptionalString(map, "error");
    s.cursor = json_util::strictInt(map, "cursor", 0);
    s.retryIn = json_util::strictOptionalInt(map, "retry_in");
    return s;
}
