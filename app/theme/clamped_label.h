#pragma once

#include <QWidget>

#include "theme/app_colors.h"

// Word-wrapped text cut to at most a given number of lines, the last one ending in an ellipsis
// when the text goes on. Drawn in a palette colour, looked up when it paints.
class ClampedLabel : public QWidget {
    Q_OBJECT
public:
    explicit ClampedLabel(const QString &text = {}, int maxLines = 2, QWidget *parent = nullptr);

    void setText(const QString &text);
    QString text() const { return m_text; }
    int maxLines() const { return m_maxLines; }
    void setRole(AppColorRole role);
    AppColorRole role() const { return m_role; }
    // The lines drawn at the given width, the last one elided when the text did not fit.
    QStringList linesFor(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QString m_text;
    int m_maxLines;
    AppColorRole m_role = AppColorRole::text;
};
