#pragma once

// Plain Win32, no Qt: the Windows program's sleep and network monitors are made of it, and the
// Win32 host's test program drives it with recorded calls.
#ifdef _WIN32

#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <atomic>
#include <functional>

// Hears the machine resume from sleep (WM_POWERBROADCAST) and the IP interfaces change
// (NotifyIpInterfaceChange), and reports both on the thread that made it, from its message
// loop. Changes that come in a burst are reported once. Interfaces are watched only when
// interfacesChanged is given.
class SystemEvents {
public:
    struct Calls {
        decltype(&NotifyIpInterfaceChange) notifyIpInterfaceChange = nullptr;
        decltype(&CancelMibChangeNotify2) cancelMibChangeNotify2 = nullptr;
        static Calls real();
    };

    struct Events {
        std::function<void()> resumed;
        std::function<void()> interfacesChanged;
    };

    explicit SystemEvents(Events events, Calls calls = Calls::real());
    ~SystemEvents();
    SystemEvents(const SystemEvents&) = delete;
    SystemEvents& operator=(const SystemEvents&) = delete;

    HWND window() const { return _window; }
    bool hearsResume() const { return _window != nullptr; }
    bool hearsInterfaces() const { return _interfaceHandle != nullptr; }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    static VOID NETIOAPI_API_ onInterfaceChange(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type);
    LRESULT _handle(UINT message, WPARAM wparam, LPARAM lparam);

    Events _events;
    Calls _calls;
    HWND _window = nullptr;
    HANDLE _interfaceHandle = nullptr;
    // Set by the system's thread when it has posted a change the window has not yet taken.
    std::atomic<bool> _changePosted{false};
};

#endif
