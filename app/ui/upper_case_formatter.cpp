#include "ui/upper_case_formatter.h"

#include <algorithm>

QString UpperCaseFormatter::formatEditUpdate(const QString &text, int &cursor)
{
    QString upper = text.toUpper();
    // A few letters grow when capitalised ("ß" becomes "SS"); keep the cursor inside the text.
    cursor = std::clamp(cursor, 0, int(upper.size()));
    return upper;
}

QValidator::State UpperCaseFormatter::validate(QString &input, int &pos) const
{
    input = formatEditUpdate(input, pos);
    return Acceptable;
}
