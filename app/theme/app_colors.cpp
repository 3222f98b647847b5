/*
 * Stores the theme palettes and lets any widget find the one in force. attach() stores a heap copy
 * of a palette as a dynamic property on a widget or on the application. c() walks from a widget up
 * through its parents, then to the application, and falls back to the dark palette. A palette that
 * is replaced or removed moves to a retired list, which a queued call empties once the event loop
 * runs. After attach() or detach(), the affected widgets get a PaletteChange event so they
 * repaint.
 */
#include "app_colors.h"

#include <memory>
#include <vector>

#include <QApplication>
#include <QVariant>
#include <QWidget>

namespace {

// The dynamic property that holds an AttachedColors value; fromObject() ignores this property when
// it holds any other type.
constexpr const char *kProperty = "vornellAppColors";

// The attached palette lives on the heap, so the reference c() hands out does not point into a
// QVariant copy. A palette that gets replaced is kept until the event loop runs again, so a
// reference taken earlier in the same call chain stays good.
struct AttachedColors {
    std::shared_ptr<const AppColors> colors;
};

// Holds shared owners, so a retired palette stays alive until the queued clear runs.
std::vector<std::shared_ptr<const AppColors>> &retired()
{
    static std::vector<std::shared_ptr<const AppColors>> list;
    return list;
}

// The arguments must follow the member order of AppColors, because the braces initialise its
// fields by position.
AppColors make(const char *bg, const char *surface, const char *border, const char *text,
               const char *muted, const char *accent, const char *onAccent, const char *success,
               const char *warning, const char *danger, const char *alarm)
{
    return {QColor(bg),     QColor(surface), QColor(border),  QColor(text),
            QColor(muted),  QColor(accent),  QColor(onAccent), QColor(success),
            QColor(warning), QColor(danger), QColor(alarm)};
}

const AppColors *fromObject(const QObject *o)
{
    if (!o)
        return nullptr;
    const QVariant v = o->property(kProperty);
    // A property of another type, or no property, counts as no palette, so c() keeps looking
    // further up.
    if (!v.isValid() || v.metaType() != QMetaType::fromType<AttachedColors>())
        return nullptr;
    // The pointer stays valid after v goes away, because the property's own stored value shares
    // ownership of the same palette.
    return v.value<AttachedColors>().colors.get();
}

void notifyPaletteChange(QWidget *w)
{
    QEvent e(QEvent::PaletteChange);
    QCoreApplication::sendEvent(w, &e);
}

// c() is read at paint time; widgets repaint on a palette change, so tell the ones affected.
void notifyAffected(QObject *o)
{
    if (auto *w = qobject_cast<QWidget *>(o)) {
        notifyPaletteChange(w);
        // findChildren searches recursively by default, so grandchildren are told too, including
        // those that carry a palette of their own.
        for (QWidget *child : w->findChildren<QWidget *>())
            notifyPaletteChange(child);
    } else if (qobject_cast<QApplication *>(o)) {
        for (QWidget *widget : QApplication::allWidgets())
            notifyPaletteChange(widget);
    }
}

// Keeps the palette attached to o alive until the event loop runs again.
void retire(const QObject *o)
{
    const QVariant old = o->property(kProperty);
    if (old.metaType() != QMetaType::fromType<AttachedColors>())
        return;
    // Only the first retirement since the last clear queues the clearing call, so one pass of the
    // event loop drops every palette retired in between. Without an application instance nothing
    // is queued.
    if (retired().empty() && QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { retired().clear(); }, Qt::QueuedConnection);
    }
    retired().push_back(old.value<AttachedColors>().colors);
}

} // namespace

const QColor &AppColors::get(AppColorRole role) const
{
    switch (role) {
    case AppColorRole::background: return background;
    case AppColorRole::surface: return surface;
    case AppColorRole::border: return border;
    case AppColorRole::text: return text;
    case AppColorRole::textMuted: return textMuted;
    case AppColorRole::accent: return accent;
    case AppColorRole::onAccent: return onAccent;
    case AppColorRole::success: return success;
    case AppColorRole::warning: return warning;
    case AppColorRole::danger: return danger;
    case AppColorRole::alarm: return alarm;
    }
    // Reached only for a value outside the enumerators, such as one cast from an int.
    return text;
}

const AppColors &AppColors::dark()
{
    static const AppColors p = make("#0B0F14", "#121821", "#243040", "#DBE4EF", "#8B9BB0",
                                    "#4C9AFF", "#06101D", "#34D399", "#FBBF24", "#F87171",
                                    "#F0453F");
    return p;
}

const AppColors &AppColors::light()
{
    static const AppColors p = make("#F4F6F9", "#FFFFFF", "#D6DDE5", "#16202C", "#566678",
                                    "#0B5FD0", "#FFFFFF", "#0A7150", "#8A5209", "#B52424",
                                    "#E02424");
    return p;
}

AppColors AppColors::lerp(const AppColors *other, double t) const
{
    if (!other)
        return *this;
    using AppTheme::lerpColor;
    return {lerpColor(background, other->background, t), lerpColor(surface, other->surface, t),
            lerpColor(border, other->border, t),         lerpColor(text, other->text, t),
            lerpColor(textMuted, other->textMuted, t),   lerpColor(accent, other->accent, t),
            lerpColor(onAccent, other->onAccent, t),     lerpColor(success, other->success, t),
            lerpColor(warning, other->warning, t),       lerpColor(danger, other->danger, t),
            lerpColor(alarm, other->alarm, t)};
}

bool AppColors::operator==(const AppColors &o) const
{
    return background == o.background && surface == o.surface && border == o.border &&
           text == o.text && textMuted == o.textMuted && accent == o.accent &&
           onAccent == o.onAccent && success == o.success && warning == o.warning &&
           danger == o.danger && alarm == o.alarm;
}

namespace AppTheme {

const AppColors &c(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (const AppColors *p = fromObject(w))
            return *p;
    }
    if (const AppColors *p = fromObject(QCoreApplication::instance()))
        return *p;
    return AppColors::dark();
}

void attachSilently(QObject *target, const AppColors &colors)
{
    QObject *o = target ? target : QCoreApplication::instance();
    if (!o)
        return;
    // Retire first: once setProperty replaces the value, the old palette would lose the owner that
    // keeps earlier references from c() valid.
    retire(o);
    o->setProperty(kProperty, QVariant::fromValue(AttachedColors{std::make_shared<const AppColors>(colors)}));
}

void attach(QObject *target, const AppColors &colors)
{
    QObject *o = target ? target : QCoreApplication::instance();
    if (!o)
        return;
    attachSilently(o, colors);
    notifyAffected(o);
}

void detach(QObject *target)
{
    QObject *o = target ? target : QCoreApplication::instance();
    // With nothing attached there is nothing to retire, so no events are sent.
    if (!o || !o->property(kProperty).isValid())
        return;
    retire(o);
    o->setProperty(kProperty, QVariant());
    notifyAffected(o);
}

QColor lerpColor(const QColor &a, const QColor &b, double t)
{
    const QColor x = a.toRgb(), y = b.toRgb();
    // Each channel is rounded and clamped to 0–255, so a t outside 0..1 stays in range. For
    // example, 0 to 255 at t = 0.5 gives qRound(127.5) = 128.
    auto mix = [t](int p, int q) { return qBound(0, qRound(p + (q - p) * t), 255); };
    return QColor(mix(x.red(), y.red()), mix(x.green(), y.green()), mix(x.blue(), y.blue()),
                  mix(x.alpha(), y.alpha()));
}

} // namespace AppTheme
