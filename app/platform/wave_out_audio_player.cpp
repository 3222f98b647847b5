#include "platform/wave_out_audio_player.h"

#ifdef Q_OS_WIN

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <vector>

#include <QWinEventNotifier>

#include <windows.h>
#include <mmsystem.h>

#include "platform/diagnostics.h"

namespace {

// 1.2 s queued ahead: the GUI thread that refills the queue can be held up for most of a second
// (a slow paint, a modal loop, the system swapping) without a gap in the sound. Stopping is
// immediate whatever the depth; a volume change is heard within it.
constexpr int kBuffers = 12;
constexpr int kBufferMs = 100;
// Buffers come back every kBufferMs while a play sounds; when none has for this long, the
// device is stuck (a driver that never returns the last buffer) and the play counts as ended.
constexpr int kStallMs = kBuffers * kBufferMs + 1000;

static_assert(WaveOutAudioPlayer::kDefaultDevice == WAVE_MAPPER);

double clampVolume(double volume) { return std::isfinite(volume) ? std::clamp(volume, 0.0, 1.0) : 0.0; }

// The driver sets WHDR_DONE from its own thread.
bool isDone(WAVEHDR &header)
{
    return std::atomic_ref<DWORD>(header.dwFlags).load(std::memory_order_acquire) & WHDR_DONE;
}

} // namespace

// One opened device and the buffers it may be reading.
struct WaveOutAudioPlayer::Stream {
    HWAVEOUT handle = nullptr;
    wav::Format format;
    qint64 bufferFrames = 0;
    std::array<WAVEHDR, kBuffers> headers{};
    std::array<std::vector<char>, kBuffers> data;
    std::array<bool, kBuffers> queued{};
    int oldest = 0; // buffers come back in the order they were written
};

// Silences and closes the device, then frees the buffers it no longer holds.
void WaveOutAudioPlayer::dispose(std::unique_ptr<Stream> s)
{
    if (!s)
        return;
    waveOutReset(s->handle); // marks every queued buffer done before it returns
    const ULONGLONG deadline = GetTickCount64() + 500;
    for (int i = 0; i < kBuffers; ++i) {
        if (!s->queued[size_t(i)])
            continue;
        // A driver may still be letting go of a buffer just after the reset.
        while (waveOutUnprepareHeader(s->handle, &s->headers[size_t(i)], sizeof(WAVEHDR)) == WAVERR_STILLPLAYING) {
            if (GetTickCount64() > deadline) {
                // Freeing what the device still reads would corrupt memory; losing it is harmless.
                diag::line(QStringLiteral("waveOut device kept a buffer after a reset"));
                (void)s.release();
                return;
            }
            Sleep(1);
        }
        s->queued[size_t(i)] = false;
    }
    waveOutClose(s->handle);
}

WaveOutAudioPlayer::WaveOutAudioPlayer(QObject *parent, unsigned device)
    : AudioPlayer(parent), m_device(device)
{
    // Auto-reset: each wake-up of the notifier consumes the signal; collect() then looks at
    // every buffer, however many came back meanwhile.
    m_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_event) {
        m_notifier = std::make_unique<QWinEventNotifier>(m_event);
        connect(m_notifier.get(), &QWinEventNotifier::activated, this, &WaveOutAudioPlayer::collect);
    }
    m_stallTimer.setSingleShot(true);
    m_stallTimer.setInterval(kStallMs);
    connect(&m_stallTimer, &QTimer::timeout, this, &WaveOutAudioPlayer::stalled);
}

WaveOutAudioPlayer::~WaveOutAudioPlayer()
{
    // The device is closed and has let go of every buffer before they are freed; then no one
    // waits on the event any more when its handle closes.
    halt();
    m_notifier.reset();
    if (m_event)
        CloseHandle(m_event);
}

QCoro::Task<> WaveOutAudioPlayer::setReleaseModeStop()
{
    // Plays never loop here; the flag only records what was asked.
    m_releaseModeStop = true;
    // Called once at start-up: the first open of a process loads the driver and is the slow
    // one, so do it now while silent. Without a device, play() will say so.
    if (!m_playing)
        dispose(open(wav::Format{}));
    co_return;
}

QCoro::Task<> WaveOutAudioPlayer::setAudioContext(AudioContext context)
{
    // Routing matters on phones only; the desktop keeps it for completeness.
    m_context = context;
    co_return;
}

QCoro::Task<> WaveOutAudioPlayer::setVolume(double volume)
{
    // The next buffer rendered carries it: heard once the buffers already queued have played.
    m_volume = clampVolume(volume);
    co_return;
}

QCoro::Task<> WaveOutAudioPlayer::play(AudioSource source, double volume)
{
    wav::Pcm pcm = wav::load(source);
    if (m_device == WAVE_MAPPER && waveOutGetNumDevs() == 0)
        throw AudioError("no audio output device");

    halt();
    // The file's own format lets the system resample; a device that refuses it gets the
    // common one, converted here.
    std::unique_ptr<Stream> stream = open(wav::Format{pcm.sampleRate, pcm.channels, wav::SampleType::int16});
    if (!stream)
        stream = open(wav::Format{});
    if (!stream)
        throw AudioError("no audio output device");

    m_stream = std::move(stream);
    m_volume = clampVolume(volume);
    m_source = std::move(source);
    m_pcm = std::move(pcm);
    // A sound with no frames still goes through the device, so it completes like any other.
    m_totalFrames = std::max<qint64>(1, wav::framesIn(m_pcm, m_stream->format));
    m_framesQueued = 0;
    m_playing = true;
    for (int i = 0; i < kBuffers && m_framesQueued < m_totalFrames; ++i) {
        if (!queue(i)) {
            halt();
            throw AudioError("no audio output device");
        }
    }
    m_stallTimer.start();
    co_return;
}

QCoro::Task<> WaveOutAudioPlayer::stop()
{
    halt();
    co_return;
}

std::unique_ptr<WaveOutAudioPlayer::Stream> WaveOutAudioPlayer::open(const wav::Format &format)
{
    if (!m_event)
        return nullptr;
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = WORD(format.channels);
    wfx.nSamplesPerSec = DWORD(format.sampleRate);
    wfx.wBitsPerSample = 16;
    wfx.nBlockAlign = WORD(format.bytesPerFrame());
    wfx.nAvgBytesPerSec = wfx.nSamplesPerSec * wfx.nBlockAlign;

    auto stream = std::make_unique<Stream>();
    HWAVEOUT handle = nullptr;
    // An event, not a callback function: waveOut calls from its callback deadlock, and the event
    // needs no pointer to this player that could outlive it.
    const MMRESULT result = waveOutOpen(&handle, UINT(m_device), &wfx, DWORD_PTR(m_event), 0, CALLBACK_EVENT);
    if (result != MMSYSERR_NOERROR) {
        diag::line(QStringLiteral("waveOutOpen %1 Hz x %2 failed (%3)")
                       .arg(format.sampleRate)
                       .arg(format.channels)
                       .arg(result));
        return nullptr;
    }
    stream->handle = handle;
    stream->format = format;
    stream->bufferFrames = std::max<qint64>(1, qint64(format.sampleRate) * kBufferMs / 1000);
    for (std::vector<char> &data : stream->data)
        data.resize(size_t(stream->bufferFrames * format.bytesPerFrame()));
    return stream;
}

bool WaveOutAudioPlayer::queue(int buffer)
{
    Stream &s = *m_stream;
    const qint64 frames = std::min(s.bufferFrames, m_totalFrames - m_framesQueued);
    WAVEHDR &header = s.headers[size_t(buffer)];
    header = WAVEHDR{};
    header.lpData = s.data[size_t(buffer)].data();
    header.dwBufferLength = DWORD(frames * s.format.bytesPerFrame());
    wav::renderFrames(m_pcm, s.format, m_framesQueued, frames, header.lpData, m_volume);
    if (waveOutPrepareHeader(s.handle, &header, sizeof header) != MMSYSERR_NOERROR)
        return false;
    const MMRESULT result = waveOutWrite(s.handle, &header, sizeof header);
    if (result != MMSYSERR_NOERROR) {
        diag::line(QStringLiteral("waveOutWrite failed (%1)").arg(result));
        waveOutUnprepareHeader(s.handle, &header, sizeof header);
        return false;
    }
    s.queued[size_t(buffer)] = true;
    m_framesQueued += frames;
    return true;
}

void WaveOutAudioPlayer::collect()
{
    if (!m_playing || !m_stream)
        return;
    Stream &s = *m_stream;
    // Every buffer back with sound still to come: the device ran dry, and a gap was heard.
    bool dry = m_framesQueued < m_totalFrames;
    for (size_t i = 0; dry && i < s.queued.size(); ++i)
        dry = !s.queued[i] || isDone(s.headers[i]);
    if (dry)
        ++m_underruns;
    bool progress = false;
    for (int n = 0; n < kBuffers; ++n) {
        const int i = s.oldest;
        if (!s.queued[size_t(i)] || !isDone(s.headers[size_t(i)]))
            break;
        waveOutUnprepareHeader(s.handle, &s.headers[size_t(i)], sizeof(WAVEHDR));
        s.queued[size_t(i)] = false;
        s.oldest = (i + 1) % kBuffers;
        progress = true;
        if (m_framesQueued < m_totalFrames && !queue(i)) {
            // The device went away mid-play: the play is lost, not finished.
            diag::line(QStringLiteral("audio output failed mid-play"));
            halt();
            return;
        }
    }
    if (progress)
        m_stallTimer.start();
    if (std::any_of(s.queued.begin(), s.queued.end(), [](bool q) { return q; }))
        return;
    halt();
    // Last: a listener may play again or delete this player.
    Q_EMIT completed();
}

void WaveOutAudioPlayer::stalled()
{
    if (!m_playing)
        return;
    // After this thread was held up, the timer can come due before the device's signal for the
    // buffers it returned meanwhile: those are progress, not a stuck device.
    collect();
    if (!m_playing || m_stallTimer.isActive())
        return;
    diag::line(QStringLiteral("audio output stopped returning buffers; counting the play as ended"));
    halt();
    Q_EMIT completed();
}

void WaveOutAudioPlayer::halt()
{
    m_stallTimer.stop();
    m_playing = false;
    dispose(std::move(m_stream));
}

#endif // Q_OS_WIN
