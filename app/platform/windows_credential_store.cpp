#include "platform/windows_credential_store.h"

#include <windows.h>
#include <wincred.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/chunked_credentials.h"

namespace {

// The piece tag travels as an attribute, so a value that fits stays a plain UTF-8 blob.
const wchar_t kTagKeyword[] = L"com.kestrine.vornell.pieces";

QString systemMessage(DWORD code)
{
    wchar_t *text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    QString message = length ? QString::fromWCharArray(text, int(length)).trimmed() : QString();
    if (text)
        LocalFree(text);
    return QStringLiteral("%1 (error %2)").arg(message.isEmpty() ? QStringLiteral("system error") : message).arg(code);
}

// Names and codes only: a secret never reaches an error text.
[[noreturn]] void fail(const char *what, const QString &target, DWORD code)
{
    throw SecretStoreError(QStringLiteral("protected storage unavailable: %1 %2: %3")
                               .arg(QLatin1String(what), target, systemMessage(code))
                               .toStdString());
}

LPBYTE bytes(const QByteArray &data)
{
    return reinterpret_cast<LPBYTE>(const_cast<char *>(data.constData()));
}

struct CredFreer {
    void operator()(PCREDENTIALW credential) const { CredFree(credential); }
};

class CredentialBlobs final : public chunked_credentials::Blobs {
public:
    std::optional<chunked_credentials::Stored> read(const QString &target) override
    {
        const std::wstring name = target.toStdWString();
        PCREDENTIALW raw = nullptr;
        if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
            const DWORD code = GetLastError();
            if (code == ERROR_NOT_FOUND)
                return std::nullopt;
            fail("read", target, code);
        }
        const std::unique_ptr<CREDENTIALW, CredFreer> credential(raw);
        chunked_credentials::Stored stored;
        stored.blob = QByteArray(reinterpret_cast<const char *>(credential->CredentialBlob),
                                 qsizetype(credential->CredentialBlobSize));
        for (DWORD i = 0; i < credential->AttributeCount; ++i) {
            const CREDENTIAL_ATTRIBUTEW &attribute = credential->Attributes[i];
            if (attribute.Keyword && std::wstring_view(attribute.Keyword) == kTagKeyword) {
                stored.tag = QByteArray(reinterpret_cast<const char *>(attribute.Value),
                                        qsizetype(attribute.ValueSize));
            }
        }
        // A store that keeps no attributes (Wine's) still keeps the comment written beside them;
        // without the tag only the first piece would come back, as if it were the whole value.
        if (stored.tag.isEmpty() && credential->Comment && *credential->Comment)
            stored.tag = QString::fromWCharArray(credential->Comment).toLatin1();
        return stored;
    }

    void write(const QString &target, const chunked_credentials::Stored &stored) override
    {
        std::wstring name = target.toStdWString();
        std::wstring keyword(kTagKeyword);

        // CredWriteW only reads the buffers it is given; no copy of the secret is made for it.
        CREDENTIAL_ATTRIBUTEW attribute{};
        attribute.Keyword = keyword.data();
        attribute.ValueSize = DWORD(stored.tag.size());
        attribute.Value = bytes(stored.tag);

        std::wstring comment = QString::fromLatin1(stored.tag).toStdWString();

        CREDENTIALW credential{};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = name.data();
        // Always written, if empty: a store that merges (Wine's) would keep an old tag otherwise.
        credential.Comment = comment.data();
        credential.CredentialBlobSize = DWORD(stored.blob.size());
        credential.CredentialBlob = stored.blob.isEmpty() ? nullptr : bytes(stored.blob);
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
        credential.AttributeCount = stored.tag.isEmpty() ? 0 : 1;
        credential.Attributes = stored.tag.isEmpty() ? nullptr : &attribute;
        if (!CredWriteW(&credential, 0))
            fail("write", target, GetLastError());
    }

    void remove(const QString &target) override
    {
        const std::wstring name = target.toStdWString();
        if (!CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0)) {
            const DWORD code = GetLastError();
            if (code != ERROR_NOT_FOUND)
                fail("delete", target, code);
        }
    }
};

} // namespace

WindowsCredentialStore::WindowsCredentialStore(QString service) : m_service(std::move(service)) {}

QString WindowsCredentialStore::_target(const QString &key) const
{
    return m_service + QLatin1Char('/') + key;
}

// Credential Manager calls are local and quick, so they run in place.
QCoro::Task<std::optional<QString>> WindowsCredentialStore::read(QString key)
{
    CredentialBlobs blobs;
    const std::optional<QByteArray> value = chunked_credentials::readValue(blobs, _target(key));
    if (!value)
        co_return std::nullopt;
    co_return QString::fromUtf8(*value);
}

QCoro::Task<> WindowsCredentialStore::write(QString key, QString value)
{
    CredentialBlobs blobs;
    chunked_credentials::writeValue(blobs, _target(key), value.toUtf8());
    co_return;
}

QCoro::Task<> WindowsCredentialStore::remove(QString key)
{
    CredentialBlobs blobs;
    chunked_credentials::removeValue(blobs, _target(key));
    co_return;
}
