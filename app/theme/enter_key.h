#pragma once

#include <QAbstractButton>
#include <QKeyEvent>

// Enter and Return press the focused button as Space does. Holding the key presses it once: the
// repeats that follow do nothing (a held Enter would otherwise toggle a switch on and off).
// True when the key was one of the two and has been dealt with.
inline bool pressOnEnter(QAbstractButton *button, QKeyEvent *event)
{
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter)
        return false;
    event->accept();
    if (!event->isAutoRepeat())
        button->click();
    return true;
}
