#pragma once

// Private to the files that define HomeScreen: what more than one of them needs.

#include "theme/plain_label.h"
#include "theme/theme.h"

namespace home_screen_detail {

// Room between a button's icon and its label.
inline constexpr int kIconGap = 6;

inline PlainLabel *textLabel(qreal pixels, const char *tone, QWidget *parent, int weight = QFont::Normal)
{
    auto *label = new PlainLabel(parent);
    label->setFont(AppFonts::sized(pixels, weight));
    label->setWordWrap(true);
    if (tone)
        label->setProperty("tone", QString::fromLatin1(tone));
    return label;
}

} // namespace home_screen_detail
