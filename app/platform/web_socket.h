#pragma once

// The hub link's WebSocket: Qt's, or our own where the Qt in use has no QtWebSockets.
#ifdef VORNELL_OWN_WEBSOCKET
#include "platform/link_socket.h"
using WebSocket = LinkSocket;
namespace WebSocketProtocol = LinkSocketProtocol;
#else
#include <QWebSocket>
using WebSocket = QWebSocket;
namespace WebSocketProtocol = QWebSocketProtocol;
#endif
