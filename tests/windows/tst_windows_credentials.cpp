// The credential store against the real Credential Manager (Wine's, or Windows'): a secret
// larger than one credential holds comes back whole, replaces and removes cleanly, and leaves
// no stray pieces behind.
#include <optional>

#include <QCoreApplication>
#include <QString>

#include <windows.h>
#include <wincred.h>

#include "platform/windows_credential_store.h"
#include "windows_checks.h"

namespace {

const QString kService = QStringLiteral("com.kestrine.vornell.credential-test");

// The credentials stored under the test's service, by the system's own count.
int storedUnder(const QString &service)
{
    const std::wstring filter = (service + QStringLiteral("/*")).toStdWString();
    DWORD count = 0;
    PCREDENTIALW *found = nullptr;
    if (!CredEnumerateW(filter.c_str(), 0, &count, &found))
        return 0;
    CredFree(found);
    return int(count);
}

std::optional<QString> readBack(WindowsCredentialStore &store, const QString &key, QString *error)
{
    std::optional<QString> value;
    *error = checks::run(store.read(key), &value);
    return value;
}

void largeValuesRoundTrip()
{
    WindowsCredentialStore store(kService);
    QString error;
    // Over 6 KB of UTF-8 with characters of one to four bytes, so that pieces split inside them.
    QString large;
    while (large.toUtf8().size() < 6500)
        large += QStringLiteral("token-\u00e9\u4e2d\U0001F514-");
    const int bytes = int(large.toUtf8().size());

    checks::check(checks::run(store.write(QStringLiteral("device"), large)).isEmpty(),
                  QStringLiteral("a %1-byte secret is written").arg(bytes));
    const std::optional<QString> back = readBack(store, QStringLiteral("device"), &error);
    checks::check(error.isEmpty() && back == large, QStringLiteral("  and read back whole \"%1\"").arg(error));
    const int pieces = storedUnder(kService);
    checks::check(pieces >= 3, QStringLiteral("  spread over %1 credentials").arg(pieces));

    checks::check(checks::run(store.write(QStringLiteral("device"), QStringLiteral("short"))).isEmpty(),
                  QStringLiteral("a short secret replaces it"));
    checks::check(readBack(store, QStringLiteral("device"), &error) == QStringLiteral("short"),
                  QStringLiteral("  and reads back"));
    checks::check(storedUnder(kService) == 1,
                  QStringLiteral("  leaving one credential (%1)").arg(storedUnder(kService)));

    checks::check(checks::run(store.write(QStringLiteral("device"), large)).isEmpty()
                      && readBack(store, QStringLiteral("device"), &error) == large,
                  QStringLiteral("the large one again"));
    checks::check(checks::run(store.remove(QStringLiteral("device"))).isEmpty(), QStringLiteral("removed"));
    checks::check(!readBack(store, QStringLiteral("device"), &error).has_value() && error.isEmpty(),
                  QStringLiteral("  it reads as absent \"%1\"").arg(error));
    checks::check(storedUnder(kService) == 0,
                  QStringLiteral("  and no piece is left (%1)").arg(storedUnder(kService)));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    largeValuesRoundTrip();
    return checks::finish();
}
