// Resume and network changes as Windows reports them: the power message and the interface
// callback (which Windows runs on a thread of its own) arrive once, on the window's thread.
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#define TEST_GROUP "systemEvents"
#include "platform/win32_system_events.h"
#include "test_harness.h"
#include "win32_test_support.h"

namespace {

PIPINTERFACE_CHANGE_CALLBACK registeredCallback = nullptr;
PVOID registeredContext = nullptr;
std::vector<HANDLE> cancelled;
bool refuseRegistration = false;
HANDLE const kHandle = reinterpret_cast<HANDLE>(0x5150);

DWORD WINAPI recordNotify(ADDRESS_FAMILY, PIPINTERFACE_CHANGE_CALLBACK callback, PVOID context, BOOLEAN,
                          HANDLE* handle)
{
    if (refuseRegistration)
        return ERROR_NOT_SUPPORTED;
    registeredCallback = callback;
    registeredContext = context;
    *handle = kHandle;
    return NO_ERROR;
}

DWORD WINAPI recordCancel(HANDLE handle)
{
    cancelled.push_back(handle);
    return NO_ERROR;
}

const SystemEvents::Calls kRecorded{.notifyIpInterfaceChange = &recordNotify, .cancelMibChangeNotify2 = &recordCancel};

void resetRecorder()
{
    registeredCallback = nullptr;
    registeredContext = nullptr;
    cancelled.clear();
    refuseRegistration = false;
}

}

TEST(resumeIsHeardOncePerWakeUp)
{
    resetRecorder();
    int resumed = 0;
    SystemEvents events({.resumed = [&resumed] { ++resumed; }, .interfacesChanged = {}}, kRecorded);
    REQUIRE(events.hearsResume());
    // Nobody listens for interfaces, so none are watched.
    CHECK(!events.hearsInterfaces());
    CHECK(registeredCallback == nullptr);
    struct Step {
        WPARAM event;
        int resumedAfter;
    };
    // Going to sleep, then the automatic resume and, with a person at the machine, the second one.
    for (const Step& step : {Step{PBT_APMSUSPEND, 0}, Step{PBT_APMRESUMEAUTOMATIC, 1}, Step{PBT_APMRESUMESUSPEND, 1},
                             Step{PBT_APMPOWERSTATUSCHANGE, 1}, Step{PBT_APMRESUMEAUTOMATIC, 2}}) {
        harness::Row row("power event " + std::to_string(step.event));
        CHECK_EQ(SendMessageW(events.window(), WM_POWERBROADCAST, step.event, 0), LRESULT(TRUE));
        CHECK_EQ(resumed, step.resumedAfter);
    }
}

TEST(interfaceChangesArriveOnceOnTheWindowsThread)
{
    resetRecorder();
    int changes = 0;
    DWORD reportedOn = 0;
    {
        SystemEvents events({.resumed = {},
                             .interfacesChanged =
                                 [&] {
                                     ++changes;
                                     reportedOn = GetCurrentThreadId();
                                 }},
                            kRecorded);
        REQUIRE(events.hearsInterfaces());
        REQUIRE(registeredCallback != nullptr);

        // Windows' own thread: the registration's confirmation, then a burst of changes.
        std::thread system([] {
            registeredCallback(registeredContext, nullptr, MibInitialNotification);
            for (int i = 0; i < 5; ++i)
                registeredCallback(registeredContext, nullptr, MibParameterNotification);
        });
        system.join();
        CHECK(support::pumpUntil([&] { return changes > 0; }, 2000));
        support::pumpFor(50);
        CHECK_EQ(changes, 1);
        CHECK_EQ(reportedOn, GetCurrentThreadId());

        // A later change is news again.
        std::thread later([] { registeredCallback(registeredContext, nullptr, MibAddInstance); });
        later.join();
        CHECK(support::pumpUntil([&] { return changes == 2; }, 2000));

        // The confirmation alone is no change.
        std::thread confirmation([] { registeredCallback(registeredContext, nullptr, MibInitialNotification); });
        confirmation.join();
        support::pumpFor(50);
        CHECK_EQ(changes, 2);
    }
    // Gone: the registration is cancelled, so Windows calls nothing that is no longer there.
    CHECK((cancelled == std::vector<HANDLE>{kHandle}));
}

TEST(withoutInterfaceNotificationsResumeStillWorks)
{
    resetRecorder();
    refuseRegistration = true;
    int resumed = 0;
    {
        SystemEvents events({.resumed = [&resumed] { ++resumed; }, .interfacesChanged = [] {}}, kRecorded);
        CHECK(!events.hearsInterfaces());
        CHECK(events.hearsResume());
        SendMessageW(events.window(), WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
        CHECK_EQ(resumed, 1);
    }
    CHECK(cancelled.empty());
}

TEST(realRegistrationComesAndGoes)
{
    // Wine's own iphlpapi: whatever it supports, making and ending the watch must be clean.
    SystemEvents events({.resumed = {}, .interfacesChanged = [] {}}, SystemEvents::Calls::real());
    CHECK(events.hearsResume());
    std::printf("    interface changes %s\n", events.hearsInterfaces() ? "heard" : "not heard here");
}
