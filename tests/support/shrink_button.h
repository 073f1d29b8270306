#ifndef PELORIN_TESTS_SUPPORT_SHRINK_BUTTON_H
#define PELORIN_TESTS_SUPPORT_SHRINK_BUTTON_H

// Starting a run as a user does: a mouse button pressed and released on
// the shrink button.

#include "app/form1.h"

#include <QTest>

inline void pressAndReleaseShrinkButton(Form1 &form, Qt::MouseButton button = Qt::LeftButton)
{
    const QPoint onButton = form.controls().確定縮小.geometry().center();
    QTest::mousePress(&form, button, {}, onButton);
    QTest::mouseRelease(&form, button, {}, onButton);
}

#endif
