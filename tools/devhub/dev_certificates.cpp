/*
 * Makes the TLS material for the hub's trigger port by running the openssl command line. It
 * creates a certificate authority limited to loopback names, and on every call a fresh server key
 * and certificate signed by it. create may reuse an authority kept in the directory, and it writes
 * and then removes the request and extension files it needs. It loads the result into a
 * QSslConfiguration and reports the authority's path for clients to trust. Each openssl step runs
 * synchronously, and any failure stops create with an error text.
 */
#include "dev_certificates.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslCertificateExtension>
#include <QSslKey>

namespace {

constexpr int opensslTimeoutMs = 30000;

// Runs openssl in dir, allowing 30 s to start and 30 s to finish. Output channels are merged, so a
// failure message carries openssl's own output after the subcommand name, such as req or x509.
bool openssl(const QString &dir, const QStringList &args, QString *error)
{
    // The hub starts before its event loop runs, so waiting here blocks nothing else.
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForStarted(opensslTimeoutMs)) {
        *error = QStringLiteral("cannot run openssl: %1").arg(p.errorString());
        return false;
    }
    if (!p.waitForFinished(opensslTimeoutMs) || p.exitStatus() != QProcess::NormalExit
        || p.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2")
                     .arg(args.value(0), QString::fromLocal8Bit(p.readAll()).trimmed());
        return false;
    }
    return true;
}

void ownerOnly(const QString &path)
{
    // Read and write for the owner only; used on the private keys.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

QStringList ecKey()
{
    // A new P-256 key, written unencrypted (-nodes) so that it loads without a passphrase.
    return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
}

const QString kLoopbackOnly = QStringLiteral(
    "nameConstraints=critical,permitted;IP:127.0.0.0/255.0.0.0,"
    "permitted;IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF,permitted;DNS:localhost");

// An authority kept from an earlier run that is not yet bound to loopback is made anew.
bool isLoopbackOnly(const QString &caPath)
{
    const QList<QSslCertificate> certs = QSslCertificate::fromPath(caPath);
    if (certs.isEmpty())
        return false;
    for (const QSslCertificateExtension &e : certs.first().extensions())
        if (e.oid() == QLatin1String("2.5.29.30"))
            return true;
    return false;
}

} // namespace

bool DevCertificates::create(const QString &dir, bool keep, const QString &extraAddress,
                             QSslConfiguration *server, QString *caPath, QString *error)
{
    const QDir d(dir);
    const QString ca = d.absoluteFilePath(QStringLiteral("ca.pem"));
    const QString caKey = d.absoluteFilePath(QStringLiteral("ca.key"));
    const QString cert = d.absoluteFilePath(QStringLiteral("server.pem"));
    const QString key = d.absoluteFilePath(QStringLiteral("server.key"));
    const QString csr = d.absoluteFilePath(QStringLiteral("server.csr"));
    const QString ext = d.absoluteFilePath(QStringLiteral("server.ext"));

    // The authority is reused only when keep is set, both its files exist and it carries the
    // constraint; otherwise a new one, valid for 365 days, replaces it.
    if (!(keep && QFileInfo::exists(ca) && QFileInfo::exists(caKey) && isLoopbackOnly(ca))) {
        // Whoever trusts this authority (VORNELL_DEV_TRIGGER_CA) trusts it for loopback names
        // only: a leaked key signs nothing a verifier would accept for a real host.
        if (!openssl(dir, QStringList{"req", "-x509", "-new"} + ecKey()
                              + QStringList{"-keyout", caKey, "-out", ca, "-days", "365",
                                            "-subj", "/CN=vornell-devhub development CA",
                                            "-addext", "basicConstraints=critical,CA:TRUE",
                                            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                                            "-addext", kLoopbackOnly},
                     error))
            return false;
        ownerOnly(caKey);
    }
    // The server key and request are made anew on every call, even when the authority is kept.
    if (!openssl(dir, QStringList{"req", "-new"} + ecKey()
                          + QStringList{"-keyout", key, "-out", csr, "-subj", "/CN=localhost"},
                 error))
        return false;
    ownerOnly(key);
    QFile extFile(ext);
    if (!extFile.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(ext, extFile.errorString());
        return false;
    }
    QByteArray names = "IP:127.0.0.1,IP:::1,DNS:localhost";
    if (!extraAddress.isEmpty())
        names += ",IP:" + extraAddress.toLatin1();
    extFile.write("basicConstraints=critical,CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectAltName=" + names + "\n");
    extFile.close();
    // bounded(1, 0x7fffffff) yields 1 up to 0x7ffffffe, a positive serial that fits in 31 bits.
    const QString serial = QString::number(QRandomGenerator::global()->bounded(1u, 0x7fffffffu));
    const bool signedOk = openssl(dir, {"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey,
                                        "-set_serial", serial, "-days", "30", "-sha256",
                                        "-extfile", ext, "-out", cert},
                                  error);
    // The request and extension files are removed whether or not signing worked.
    QFile::remove(csr);
    QFile::remove(ext);
    if (!signedOk)
        return false;

    // The server certificate comes first, then the authority; each file must hold exactly one
    // certificate.
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(cert) + QSslCertificate::fromPath(ca);
    QFile keyFile(key);
    if (chain.size() != 2 || !keyFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the certificates made in %1").arg(dir);
        return false;
    }
    const QSslKey privateKey(&keyFile, QSsl::Ec, QSsl::Pem);
    keyFile.close();
    if (privateKey.isNull()) {
        *error = QStringLiteral("cannot read the key %1").arg(key);
        return false;
    }
    // Without keep, the private keys leave the disk once loaded, so the next call makes a new
    // authority; the CA certificate stays for clients to trust.
    if (!keep) {
        QFile::remove(key);
        QFile::remove(caKey);
    }

    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(privateKey);
    // The server asks clients for no certificate.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    config.setProtocol(QSsl::TlsV1_2OrLater);
    *server = config;
    *caPath = ca;
    return true;
}
