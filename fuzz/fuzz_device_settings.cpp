// The person's settings as the store reads them back: clamped, and stable once written.
#include <cmath>

#include "fuzz_support.h"
#include "models/device_settings.h"
#include "virtual_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Creates the single QCoreApplication on the first input only; later inputs reuse it.
    fuzz::ensureApp();
    // Static, so one virtual clock lasts across all inputs and the mute checks read the time from
    // it.
    static VirtualClock clock;
    const QString text = QString::fromUtf8(fuzz::bytes(data, size));

    const DeviceSettings s = DeviceSettings::fromText(text);
    FUZZ_CHECK(!std::isnan(s.masterVolume) && s.masterVolume >= 0.0 && s.masterVolume <= 1.0);
    FUZZ_CHECK(s.checkInSeconds >= 15 && s.checkInSeconds <= 3600);
    // Writing and rereading gives equal settings, and a second write gives identical text, so
    // repeated saves never drift.
    FUZZ_CHECK(DeviceSettings::fromText(s.toText()) == s);
    FUZZ_CHECK(s.toText() == DeviceSettings::fromText(s.toText()).toText());

    const auto remaining = s.muteRemaining(clock);
    FUZZ_CHECK(remaining.count() >= 0);
    // The settings count as muted exactly when some mute time remains.
    FUZZ_CHECK(s.isMuted(clock) == (remaining.count() > 0));
    return 0;
}
