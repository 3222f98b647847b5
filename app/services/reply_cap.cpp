#include "services/reply_cap.h"

#include <algorithm>

#include <QNetworkReply>

namespace {

// What Qt may hold between two reads of ours: the body itself is kept here, not in the reply.
constexpr qint64 kReadBuffer = 256 * 1024;

} // namespace

ReplyCap::ReplyCap(QNetworkReply *reply, qint64 maxBytes, QObject *parent)
    : QObject(parent), m_reply(reply), m_max(maxBytes)
{
    reply->setReadBufferSize(std::min(maxBytes + 1, kReadBuffer));
    connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyCap::_check);
    connect(reply, &QNetworkReply::readyRead, this, &ReplyCap::_check);
}

QByteArray ReplyCap::body()
{
    _check();
    return m_head;
}

void ReplyCap::_check()
{
    if (m_exceeded || !m_reply)
        return;
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    const bool announcedTooLong = length.isValid() && length.toLongLong() > m_max;
    // One byte past the cap is enough to know.
    m_head += m_reply->read(m_max + 1 - m_head.size());
    if (!announcedTooLong && m_head.size() <= m_max)
        return;
    m_exceeded = true;
    m_head.truncate(m_max);
    m_reply->abort();
}
