#pragma once

#include <stdexcept>

#include <QByteArray>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include "platform/audio_context.h"

// What to play: an application asset by relative path ("sounds/chime.wav"), or a whole sound
// file held in memory with its MIME type ("audio/wav").
struct AudioSource {
    enum class Kind { asset, memory };

    Kind kind = Kind::asset;
    QString assetPath;
    QByteArray bytes;
    QString mimeType;

    static AudioSource asset(QString path) { return {Kind::asset, std::move(path), {}, {}}; }
    static AudioSource memory(QByteArray bytes, QString mimeType)
    {
        return {Kind::memory, {}, std::move(bytes), std::move(mimeType)};
    }
    // For log lines and test messages; never the bytes themselves.
    QString describe() const
    {
        return kind == Kind::asset ? assetPath
                                   : QStringLiteral("%1 bytes of %2").arg(bytes.size()).arg(mimeType);
    }

    bool operator==(const AudioSource &) const = default;
};

// A play that cannot happen: no output device, a missing or unreadable asset, a file that is
// not a sound we can decode. what() is a short text fit for "audio failed: " + text.
class AudioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The one sound output of the alarm. Every operation is asynchronous and never blocks the
// event loop; failures are thrown as AudioError from the awaited task.
//
// The player keeps its source after a play ends and never repeats by itself: whoever wants a
// sound again listens to completed() and calls play() again. A play() while another is sounding
// replaces it (the replaced one reports no completion); stop() silences at once and reports none.
class AudioPlayer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~AudioPlayer() override = default;

    // After a play ends, keep the source and stay silent (no looping inside the player).
    virtual QCoro::Task<> setReleaseModeStop() = 0;
    virtual QCoro::Task<> setAudioContext(AudioContext context) = 0;
    // 0..1; applies to the sound playing now and to later plays.
    virtual QCoro::Task<> setVolume(double volume) = 0;
    // Sets the volume, loads the source and starts it. Completes once the sound has started.
    virtual QCoro::Task<> play(AudioSource source, double volume) = 0;
    virtual QCoro::Task<> stop() = 0;

Q_SIGNALS:
    // Each time a play has sounded to its end.
    void completed();
};
