/*
 * HostWindow creates the engine's view while the window is being created, hosts it as the child
 * content, and serves the window channel on the view's messenger. onCreate creates the view at the
 * client size, registers the plug-ins, installs the channel handler and shows the window after the
 * first frame unless it started hidden. Every message goes to the view before the base handler.
 * Teardown runs through _releaseView from both onDestroy and the destructor, and a second run
 * finds everything already reset.
 */
#include "win32/host_window.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "win32/host_identity.h"

namespace {

// Registrar names of the two native plug-ins, in the order they are registered.
constexpr const char* kPluginRegistrars[] = {"AudioPlayerPlugin", "TrayIconPlugin"};

// A fit size qualifies only as a 32-bit integer of at least 1: a text, a real or a 64-bit
// number is the caller's mistake and must not move the window.
std::optional<int> fitSize(const EncodableMap& arguments, const char* key)
{
    // A missing key rejects the call: {"w": 800} has no "h", so the fit is refused.
    const auto entry = arguments.find(key);
    if (entry == arguments.end())
        return std::nullopt;
    const auto* value = std::get_if<std::int32_t>(&entry->second);
    // Zero and negative sizes are rejected along with the wrong types.
    if (!value || *value < 1)
        return std::nullopt;
    return *value;
}

}

HostWindow::HostWindow(EngineProject project, bool startHidden, EngineViewFactory viewFactory)
    : _project(std::move(project)), _startHidden(startHidden), _viewFactory(std::move(viewFactory))
{
}

HostWindow::~HostWindow()
{
    _releaseView();
}

bool HostWindow::onCreate()
{
    if (!Win32Window::onCreate())
        return false;

    RECT client{};
    GetClientRect(handle(), &client);
    if (_viewFactory)
        _view = _viewFactory(handle(), client.right - client.left, client.bottom - client.top, _project);
    // A missing factory, a null view or a view without a native window fails creation, and any
    // partly made view is dropped.
    if (!_view || !_view->nativeWindow()) {
        _view.reset();
        return false;
    }

    for (const char* registrar : kPluginRegistrars)
        _view->registerPlugin(registrar);
    setChildContent(_view->nativeWindow());

    _windowChannel = std::make_unique<MethodChannel>(_view->messenger(), hostIdentity::kWindowChannelName);
    // The handler captures this; _releaseView destroys the channel, which removes the handler,
    // before the view or the window goes away.
    _windowChannel->setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        _handleWindowCall(call, std::move(result));
    });

    // The window is shown once, after the first frame is drawn, and only when it did not start
    // hidden.
    _view->setNextFrameCallback([this] {
        if (!_startHidden)
            show();
    });
    // Without a frame the callback above never comes.
    _view->forceRedraw();
    return true;
}

void HostWindow::onDestroy()
{
    _releaseView();
    Win32Window::onDestroy();
}

LRESULT HostWindow::messageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (_view) {
        // When the view takes a message, its result is returned and nothing else runs; this
        // includes a WM_FONTCHANGE, for which the fonts are then not reloaded here.
        if (const std::optional<LRESULT> taken = _view->handleTopLevelMessage(window, message, wparam, lparam))
            return *taken;
    }
    if (message == WM_FONTCHANGE && _view)
        _view->reloadSystemFonts();
    return Win32Window::messageHandler(window, message, wparam, lparam);
}

void HostWindow::_handleWindowCall(const MethodCall& call, std::unique_ptr<MethodResult> result)
{
    if (call.method == "present") {
        result->success(present());
    } else if (call.method == "fit") {
        const auto* arguments = std::get_if<EncodableMap>(&call.arguments);
        const std::optional<int> w = arguments ? fitSize(*arguments, "w") : std::nullopt;
        const std::optional<int> h = arguments ? fitSize(*arguments, "h") : std::nullopt;
        // Non-map arguments or an invalid w or h reply false without moving the window; valid ones
        // reply true after fitTo.
        if (!w || !h) {
            result->success(false);
            return;
        }
        fitTo(*w, *h);
        result->success(true);
    } else if (call.method == "unfit") {
        unfit();
        result->success(true);
    } else if (call.method == "hide") {
        hide();
        result->success(true);
    } else {
        // Any other method name gets the not-implemented reply.
        result->notImplemented();
    }
}

void HostWindow::_releaseView()
{
    // The channel lives on the view's messenger, so it goes first.
    _windowChannel.reset();
    // The child content is detached only while a view exists, so the second run of _releaseView
    // does nothing.
    if (_view)
        setChildContent(nullptr);
    _view.reset();
}
