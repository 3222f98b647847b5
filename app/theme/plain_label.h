#pragma once

#include <QLabel>
#include <QString>

// The program's label. Text from outside (the hub, a trigger's answer, the store, what the person
// typed) is shown exactly as written: never read as markup, so an "<img>" in a name loads
// nothing. Every label of the program is one of these, including those that only ever show the
// program's own words, so that none can be missed.
class PlainLabel : public QLabel {
    Q_OBJECT
public:
    explicit PlainLabel(QWidget *parent = nullptr);
    explicit PlainLabel(const QString &text, QWidget *parent = nullptr);
};

// A tooltip that shows text from outside as written (Qt would take it for markup if it looks so).
QString plainToolTip(const QString &text);
