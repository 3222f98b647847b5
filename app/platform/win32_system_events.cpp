#include "platform/win32_system_events.h"

#ifdef _WIN32

#include "platform/win32_hidden_window.h"

namespace {

constexpr UINT kInterfaceChangeMessage = WM_APP + 0x32;
constexpr wchar_t kWindowClass[] = L"VornellSystemEvents";

}

SystemEvents::Calls SystemEvents::Calls::real()
{
    return {.notifyIpInterfaceChange = &NotifyIpInterfaceChange, .cancelMibChangeNotify2 = &CancelMibChangeNotify2};
}

SystemEvents::SystemEvents(Events events, Calls calls) : _events(std::move(events)), _calls(calls)
{
    if (!_calls.notifyIpInterfaceChange || !_calls.cancelMibChangeNotify2)
        _calls = Calls::real();
    // Power broadcasts reach top-level windows only.
    _window = hidden_window::create(kWindowClass, L"Vornell system events", &SystemEvents::windowProc, this);
    if (!_window || !_events.interfacesChanged)
        return;
    HANDLE handle = nullptr;
    if (_calls.notifyIpInterfaceChange(AF_UNSPEC, &SystemEvents::onInterfaceChange, this, FALSE, &handle) == NO_ERROR)
        _interfaceHandle = handle;
}

SystemEvents::~SystemEvents()
{
    // Returns only when no callback runs any more, so none can touch this object afterwards.
    if (_interfaceHandle)
        _calls.cancelMibChangeNotify2(_interfaceHandle);
    hidden_window::release(_window);
}

VOID NETIOAPI_API_ SystemEvents::onInterfaceChange(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE type)
{
    // The first call only confirms the registration (with initial notification off it may not
    // come at all); it is no change.
    if (type == MibInitialNotification)
        return;
    auto* self = static_cast<SystemEvents*>(context);
    // On the system's thread: hand over to the window's, once per burst.
    if (!self->_changePosted.exchange(true))
        PostMessageW(self->_window, kInterfaceChangeMessage, 0, 0);
}

LRESULT CALLBACK SystemEvents::windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (auto* self = static_cast<SystemEvents*>(hidden_window::owner(window, message, lparam)))
        return self->_handle(message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT SystemEvents::_handle(UINT message, WPARAM wparam, LPARAM lparam)
{
    // An event may end with this object gone, so each runs from a copy.
    const auto run = [](std::function<void()> event) {
        if (event)
            event();
    };
    if (message == WM_POWERBROADCAST) {
        // Automatic resume comes on every wake-up; the second one follows when a person is there.
        if (wparam == PBT_APMRESUMEAUTOMATIC)
            run(_events.resumed);
        return TRUE;
    }
    if (message == kInterfaceChangeMessage) {
        _changePosted = false;
        run(_events.interfacesChanged);
        return 0;
    }
    return DefWindowProcW(_window, message, wparam, lparam);
}

#endif
