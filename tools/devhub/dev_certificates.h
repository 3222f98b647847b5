#pragma once

#include <QSslConfiguration>
#include <QString>

// The hub's own certificate authority and a server certificate it signed for 127.0.0.1, ::1
// and localhost (plus a given address), made with the openssl command line. A client trusts the trigger port by
// adding ca.pem to its own request's TLS configuration; nothing is installed system-wide.
class DevCertificates {
public:
    // Writes the files into dir (which must exist). keep: leave the CA's key there and reuse
    // an existing ca.pem/ca.key pair, so clients that trust it keep doing so across restarts;
    // otherwise every private key is deleted once loaded. Fills the server's TLS configuration
    // and the absolute path of ca.pem. extraAddress: one more IP address the server
    // certificate names (the hub's listening address when it is not loopback's usual one).
    static bool create(const QString &dir, bool keep, const QString &extraAddress,
                       QSslConfiguration *server, QString *caPath, QString *error);
};
