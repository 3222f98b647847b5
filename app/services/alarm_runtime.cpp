/*
 * Builds the in-process runtime, the only kind this function returns.
 */
#include "services/alarm_runtime.h"

#include "services/in_process_runtime.h"

std::unique_ptr<AlarmRuntime> createAlarmRuntime(AlarmServices services)
{
    return std::make_unique<InProcessRuntime>(std::move(services));
}
