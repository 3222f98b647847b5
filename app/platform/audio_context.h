#pragma once

// How a sound is routed and how it treats other sounds. Built for every alarm on every
// platform; only phone players act on it, the desktop player keeps it and ignores it.
// The defaults are the alarm routing; callers usually pick only the usage.
struct AudioContext {
    enum class Usage { alarm, notification, media };
    enum class Mode { normal, ringtone, inCall, inCommunication };
    enum class ContentType { sonification, music, speech };
    enum class Focus { gain, gainTransient, gainTransientMayDuck, none };
    enum class AppleCategory { playback, ambient, soloAmbient };

    Usage usage = Usage::alarm;
    bool speakerphone = false;
    Mode audioMode = Mode::normal;
    bool stayAwake = true;
    ContentType contentType = ContentType::sonification;
    Focus focus = Focus::gainTransientMayDuck;
    AppleCategory appleCategory = AppleCategory::playback;
    bool appleDuckOthers = true;

    bool operator==(const AudioContext &) const = default;
};
