#pragma once

#include <QPointer>
#include <QWidget>

#include "main/ostrel_shell.h"
#include "theme/theme.h"
#include "theme/theme_mode.h"

class SystemColorScheme;
class ThemeController;

// The application's root: the theme for the mode in force and, as its only screen, the shell.
// The mode follows the desktop at start; the home screen's appearance choice changes it for
// this run only.
class OstrelApp : public QWidget {
    Q_OBJECT
public:
    OstrelApp(Store store, ShellServices services, QWidget *parent = nullptr);
    ~OstrelApp() override;

    ThemeMode themeMode() const { return _themeMode; }
    // The theme-mode callback: sets the mode and rebuilds the shell with it.
    void setThemeMode(ThemeMode mode);
    Brightness brightness() const;

    OstrelShell *shell() const { return _shell; }
    ThemeController *themeController() const { return _theme; }
    SystemColorScheme *systemColorScheme() const { return _system; }

private:
    void _applyTheme(bool animated);

    Store _store;
    ThemeMode _themeMode;
    ThemeController *_theme;
    SystemColorScheme *_system;
    QPointer<OstrelShell> _shell;
};
