#pragma once

#include <QAbstractButton>

// An on/off switch: a rounded track with a round thumb, accent and at the right while on. Space
// or Enter toggles it; assistive technology sees a check box with the text as its name.
// toggled() also follows setChecked(); clicked(bool) is only the person's own change.
class Switch : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int trackWidth = 40;
    static constexpr int trackHeight = 22;

    explicit Switch(const QString &accessibleName = {}, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
    bool event(QEvent *event) override;
};
