#pragma once

#include <QAbstractButton>

// A choice chip: rounded, a label with an optional icon. Selected, it is filled with the accent
// colour and its label and icon are onAccent; otherwise it sits on the page background inside a
// border, its label in text and its icon muted. Pressing it (also the selected one) emits
// clicked(); whether it is selected is only ever what setSelected() last said.
class Chip : public QAbstractButton {
    Q_OBJECT
public:
    explicit Chip(const QString &text = {}, QWidget *parent = nullptr);

    void setSelected(bool selected);
    bool isSelected() const { return isChecked(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void nextCheckState() override {}
    bool event(QEvent *event) override;
};
