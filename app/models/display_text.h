#pragma once

#include <QString>
#include <QUrl>

// Texts from outside shown to the person: never longer than a message can hold, and never in a
// form that can pass for another (a look-alike internationalised host name).
namespace display_text {

// An error text from outside is cut here.
constexpr qsizetype kMaxErrorChars = 300;

// The first max characters and "…" when longer; a surrogate pair is never cut in half.
QString cut(const QString &text, qsizetype max = kMaxErrorChars);

// The URL's host as its ASCII (punycode) form: "xn--pple-43d.com", never a Cyrillic "аpple.com".
QString asciiHost(const QUrl &url);

} // namespace display_text
