#pragma once

#include <optional>

#include <QColor>
#include <QWidget>

#include "theme/app_colors.h"

// A short label (11 px) inside a fully rounded outline: by default in one palette colour, the
// outline at half its opacity.
class Pill : public QWidget {
    Q_OBJECT
public:
    explicit Pill(const QString &text = {}, AppColorRole role = AppColorRole::textMuted,
                  QWidget *parent = nullptr);

    void setText(const QString &text);
    QString text() const { return m_text; }
    // The palette colour the pill is drawn in (looked up when it paints).
    void setRole(AppColorRole role);
    AppColorRole role() const { return m_role; }
    // Fixed colours instead of a palette colour, for pills on a surface of their own colour.
    void setColors(const QColor &text, const QColor &outline);
    void clearColors();
    QColor textColor() const;
    QColor outlineColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QString m_text;
    AppColorRole m_role;
    std::optional<std::pair<QColor, QColor>> m_fixed;
};
