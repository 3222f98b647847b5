/*
 * Shortens outside text to a limit with a trailing ellipsis, and gives a URL's host in
 * ASCII-compatible form.
 */
#include "models/display_text.h"

namespace display_text {

QString cut(const QString &text, qsizetype max)
{
    if (text.size() <= max)
        return text;
    qsizetype end = max;
    if (end > 0 && text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end) + QChar(0x2026);
}

QString asciiHost(const QUrl &url)
{
    return QString::fromLatin1(QUrl::toAce(url.host()));
}

} // namespace display_text
