#pragma once

#include <QWidget>

class QLabel;

// A card's heading: the title line (15 px, semi-bold) over a muted subtitle (12.5 px), which is
// hidden while empty.
class SectionTitle : public QWidget {
    Q_OBJECT
public:
    explicit SectionTitle(const QString &title = {}, const QString &subtitle = {},
                          QWidget *parent = nullptr);

    void setTitle(const QString &title);
    void setSubtitle(const QString &subtitle);
    QString title() const;
    QString subtitle() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void _applyColors();

    QLabel *m_title;
    QLabel *m_subtitle;
};
