#pragma once

#include <QValidator>

// Passes every edit of a text field through in capitals, leaving the cursor and selection
// where they were: pairing codes are capitals and digits, whatever the keyboard sends.
class UpperCaseFormatter : public QValidator {
    Q_OBJECT
public:
    using QValidator::QValidator;

    // The edited text in capitals; the cursor stays put (within the text's new length).
    static QString formatEditUpdate(const QString &text, int &cursor);

    State validate(QString &input, int &pos) const override;
};
