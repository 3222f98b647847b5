#pragma once

#include <QWidget>

class QVariantAnimation;

// A small spinning arc that stands in a button's place while its request runs.
class BusyIndicator : public QWidget {
    Q_OBJECT
public:
    BusyIndicator(int size, const QString &accessibleName, QWidget *parent = nullptr);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QVariantAnimation *m_spin;
};
