/*
 * Root widget that keeps the theme mode, applies the resulting brightness through ThemeController,
 * and holds OstrelShell as the only child of a margin-free layout. The shell hands mode changes
 * back through the callback it receives, and setThemeMode then reapplies the theme and passes the
 * mode down to the shell.
 */
#include "main/ostrel_app.h"

#include <QVBoxLayout>

#include "platform/system_color_scheme.h"
#include "services/background.h"
#include "theme/theme_controller.h"

OstrelApp::OstrelApp(Store store, ShellServices services, QWidget *parent)
    : QWidget(parent)
    , _store(std::move(store))
    // The device settings carry no appearance: the desktop's choice at every start.
    , _themeMode(ThemeMode::system)
    , _theme(new ThemeController(this))
    , _system(new SystemColorScheme(this))
{
    setWindowTitle(QStringLiteral("Vornell"));
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    // Applied without animation at construction; later changes from the desktop scheme or from the
    // mode are animated.
    _applyTheme(false);
    connect(_system, &SystemColorScheme::changed, this, [this] { _applyTheme(true); });
    runInBackground(_system->start(), QStringLiteral("colour scheme: "));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _shell = new OstrelShell(_store, _themeMode, [this](ThemeMode mode) { setThemeMode(mode); }, std::move(services), this);
    layout->addWidget(_shell);
}

OstrelApp::~OstrelApp() = default;

// An explicit light or dark mode wins. System falls through to the desktop, so system mode with a
// dark desktop gives dark.
Brightness OstrelApp::brightness() const
{
    switch (_themeMode) {
    case ThemeMode::light:
        return Brightness::light;
    case ThemeMode::dark:
        return Brightness::dark;
    case ThemeMode::system:
        break;
    }
    return _system->brightness();
}

void OstrelApp::setThemeMode(ThemeMode mode)
{
    _themeMode = mode;
    _applyTheme(true);
    // _shell is a QPointer, so it reads null once the shell is gone.
    if (_shell)
        _shell->setThemeMode(mode);
}

void OstrelApp::_applyTheme(bool animated)
{
    _theme->apply(brightness(), animated);
}
