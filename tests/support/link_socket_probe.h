#pragma once

#include <QCryptographicHash>

#include "platform/link_socket.h"

// Drives a LinkSocket's parser without a transport: as if the connection were up and the
// handshake sent with `key`, then the server's bytes arrive in whatever pieces are given.
// Nothing it would write goes anywhere.
struct LinkSocketProbe {
    static void handshakeSent(LinkSocket &socket, const QByteArray &key)
    {
        socket.m_key = key;
        socket.m_transportUp = true;
        socket.m_phase = LinkSocket::Phase::handshake;
        socket.setState(QAbstractSocket::ConnectingState);
    }
    static void receive(LinkSocket &socket, const QByteArray &bytes) { socket.receive(bytes); }
    static QByteArray acceptFor(const QByteArray &key)
    {
        return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
    }
};
