#pragma once

#include <QWidget>

class QLabel;

// A small caption (10.5 px, semi-bold, in capitals, muted) over a value (14 px).
class Stat : public QWidget {
    Q_OBJECT
public:
    explicit Stat(const QString &label = {}, const QString &value = {}, QWidget *parent = nullptr);

    void setLabel(const QString &label);
    void setValue(const QString &value);
    QString label() const;
    QString value() const;
    // For facts that are read and copied: another size or a monospace face, selectable text.
    void setValueFont(const QFont &font);
    void setValueSelectable(bool selectable);
    QLabel *valueLabel() const { return m_value; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void _applyColors();

    QLabel *m_label;
    QLabel *m_value;
};
