#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>

class QNetworkReply;

// Bounds what a reply may bring: the body is taken from the reply as it comes (Qt holds little of
// it at a time), and the reply is aborted as soon as more than maxBytes have come (or a
// Content-Length says they will). What came before the cut is kept. Outside replies are trusted
// with an answer, not with the memory.
class ReplyCap : public QObject {
    Q_OBJECT
public:
    ReplyCap(QNetworkReply *reply, qint64 maxBytes, QObject *parent = nullptr);

    bool exceeded() const { return m_exceeded; }
    // The body read so far: its first maxBytes when exceeded.
    QByteArray body();

private:
    void _check();

    QPointer<QNetworkReply> m_reply;
    qint64 m_max;
    bool m_exceeded = false;
    QByteArray m_head;
};
