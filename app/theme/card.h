#pragma once

#include <QWidget>

class QHBoxLayout;
class QVBoxLayout;
class SectionTitle;

// A card of the home screen: the surface colour inside a one-pixel border with corners of radius
// 10, 12 of space below it. On top an optional heading (title, subtitle) with an optional widget
// at its end; the content goes into body().
class Card : public QWidget {
    Q_OBJECT
public:
    static constexpr int radius = 10;
    static constexpr int marginBelow = 12;
    static constexpr int padding = 16;

    explicit Card(QWidget *parent = nullptr);
    explicit Card(const QString &title, const QString &subtitle = {}, QWidget *parent = nullptr);

    void setTitle(const QString &title);
    void setSubtitle(const QString &subtitle);
    SectionTitle *heading() const { return m_heading; }
    // A widget at the end of the heading row (a pill, a button); the card takes ownership and
    // deletes the one it had.
    void setTrailing(QWidget *widget);
    QWidget *trailing() const { return m_trailing; }
    // The card's content, below the heading.
    QVBoxLayout *body() const { return m_body; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _updateHeader();

    QWidget *m_header;
    QHBoxLayout *m_headerLayout;
    SectionTitle *m_heading;
    QWidget *m_trailing = nullptr;
    QVBoxLayout *m_body;
};
