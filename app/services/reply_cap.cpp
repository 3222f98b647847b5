#include "services/reply_cap.h"

#include <QNetworkReply>

ReplyCap::ReplyCap(QNetworkReply *reply, qint64 maxBytes, QObject *parent)
    : QObject(parent), m_reply(reply), m_max(maxBytes)
{
    reply->setReadBufferSize(maxBytes + 1);
    connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyCap::_check);
    connect(reply, &QNetworkReply::readyRead, this, &ReplyCap::_check);
}

QByteArray ReplyCap::body() const
{
    if (m_exceeded || !m_reply)
        return m_head;
    return m_reply->readAll();
}

void ReplyCap::_check()
{
    if (m_exceeded || !m_reply)
        return;
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    const bool announcedTooLong = length.isValid() && length.toLongLong() > m_max;
    if (!announcedTooLong && m_reply->bytesAvailable() <= m_max)
        return;
    m_exceeded = true;
    // Kept before the abort, which may drop what is buffered.
    m_head = m_reply->read(m_max);
    m_reply->abort();
}
