// The real program against the floor program (bench_floor_tray, the least a Qt Widgets program
// doing the same job costs), in one run inside the headless desktop:
// 1. start-up: process start to the tray icon docked in the tray host, and to the live link;
// 2. ring: a ring frame leaving the dev hub ("sent_us") to the window mapped, to its first
//    pixels on screen and to the program's "show <id>" line, each alarm acknowledged with
//    Return through the X server before the next;
// 3. idle: both side by side, paired, live and hidden for a while; then proportional set size
//    and the CPU time spent over the idle time.
// Times on screen are taken from the X server's events by XWatch (its own thread).
// Usage: bench_program [--startups N] [--rings N] [--idle SECONDS]   (0 skips a part)

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "coro_test.h"
#include "devhub_fixture.h"
#include "platform/preference_file.h"
#include "platform/secret_store.h"
#include "services/store.h"
#include "x_probe.h"
#include "x_watch.h"

namespace {

using Json = nlohmann::ordered_json;

// Runs the event loop until done() or the time limit; wakes every 2 ms at most.
bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    // Checks done() before the timeout, so a condition that already holds returns true even with a
    // timeout of 0. Each turn runs a fresh nested loop, so queued signals such as child output and
    // network replies are delivered while waiting. The overshoot past timeoutMs is at most one
    // turn plus the cost of done() itself.
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Waits by running a nested event loop rather than sleeping, so child output and other queued work
// keep being handled during the pause. PreciseTimer asks Qt for millisecond accuracy instead of
// its coarse default.
void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// One program under test: its output lines, each with the wall time it was read.
class Child {
public:
    // wallUs is the time the chunk holding the line was read, not when the child wrote it, so
    // every line split out of one readyRead shares a stamp.
    struct Line {
        qint64 wallUs;
        QString text;
    };

    // Merged channels put the child's stderr into the same stream as stdout, so lineAt and
    // output() see both.
    Child(QString program, QStringList args, const QProcessEnvironment &env)
        : m_program(std::move(program)), m_args(std::move(args))
    {
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_process, &QProcess::readyRead, [this] { _read(); });
    }
    // Destroying a Child stops its process, so a unique_ptr<Child> leaving scope on an early
    // return still ends the program.
    ~Child() { stop(); }

    // Both clocks are read just before QProcess::start. The steady time is compared with XWatch's
    // dock times and the wall time with the hub's opened_at. waitForStarted blocks with its
    // default timeout, and its result is not checked.
    void start()
    {
        startSteadyUs = XWatch::steadyUs();
        startWallUs = XWatch::wallUs();
        m_process.start(m_program, m_args);
        m_process.waitForStarted();
    }
    // Sends terminate first and waits up to 5 s, then kills and waits up to 3 s more. A process
    // that never started or has already ended returns at once.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    bool running() const { return m_process.state() == QProcess::Running; }
    qint64 pid() const { return m_process.processId(); }
    // When a line starting with prefix was read; 0 if none yet.
    qint64 lineAt(const QString &prefix) const
    {
        for (const Line &l : lines)
            if (l.text.startsWith(prefix))
                return l.wallUs;
        return 0;
    }
    QString output() const
    {
        // Complete lines plus any trailing text not yet ended by a newline, for the failure
        // messages.
        QString all;
        for (const Line &l : lines)
            all += l.text + QLatin1Char('\n');
        return all + QString::fromUtf8(m_partial);
    }

    qint64 startSteadyUs = 0;
    qint64 startWallUs = 0;
    std::vector<Line> lines;

private:
    // Appends all available bytes and splits off each complete line; an unfinished last line waits
    // in m_partial for the next chunk. For example, the chunks "show a\nti" and then "ming x 5\n"
    // give "show a", stamped at the first read, and "timing x 5", stamped at the second.
    void _read()
    {
        const qint64 now = XWatch::wallUs();
        m_partial += m_process.readAll();
        qsizetype end;
        while ((end = m_partial.indexOf('\n')) >= 0) {
            lines.push_back({now, QString::fromUtf8(m_partial.left(end))});
            m_partial.remove(0, end + 1);
        }
    }

    QString m_program;
    QStringList m_args;
    QProcess m_process;
    QByteArray m_partial;
};

// Kilobyte figures from smaps_rollup. All stay 0 when the file cannot be opened, for instance once
// the process has ended.
struct Memory {
    qint64 rssKb = 0, pssKb = 0, pssAnonKb = 0, pssFileKb = 0, privateKb = 0;
};

Memory memoryOf(qint64 pid)
{
    Memory m;
    // smaps_rollup sums the whole process's mappings into one record of "Key: value kB" lines.
    QFile f(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return m;
    for (const QByteArray &line : f.readAll().split('\n')) {
        // simplified() collapses runs of spaces, so the key lands in parts[0] and the number in
        // parts[1]. Lines with fewer than two words are skipped, and lines whose key matches none
        // below are ignored.
        const QList<QByteArray> parts = line.simplified().split(' ');
        if (parts.size() < 2)
            continue;
        const qint64 kb = parts[1].toLongLong();
        const QByteArray key = parts[0];
        if (key == "Rss:")
            m.rssKb = kb;
        else if (key == "Pss:")
            m.pssKb = kb;
        else if (key == "Pss_Anon:")
            m.pssAnonKb = kb;
        else if (key == "Pss_File:")
            m.pssFileKb = kb;
        else if (key == "Private_Clean:" || key == "Private_Dirty:")
            m.privateKb += kb;
    }
    return m;
}

// utime + stime of a process, in milliseconds.
double cpuMsOf(qint64 pid)
{
    // Returns -1 when the stat file cannot be read or has too few fields.
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    // Fields after the command name, which may hold spaces: state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const double ticks = double(fields[11].toLongLong() + fields[12].toLongLong());
    // Clock ticks are turned into milliseconds; for example, 250 ticks at 100 ticks a second give
    // 2500 ms.
    return ticks * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

struct Stats {
    size_t n = 0;
    double median = 0, p90 = 0, p99 = 0, max = 0;
};

// An empty input returns all zeros with n 0, which report() shows as 0.0.
Stats stats(std::vector<double> v)
{
    Stats s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    // Nearest rank.
    const auto rank = [&](double p) { return v[std::min(v.size() - 1, size_t(std::ceil(p * double(v.size()))) - 1)]; };
    return {v.size(), rank(0.5), rank(0.9), rank(0.99), v.back()};
}

// Whether the device has an open link at the hub, and since when (wall clock, ms).
bool linkOpenFor(DevHubFixture &hub, const std::string &deviceId, qint64 *openedAtMs)
{
    // Asks the hub for its links on every call. It returns true as soon as an entry names the
    // device, and openedAtMs is written only then (0 if the entry has no opened_at). A reply that
    // is not an object or lacks "links" counts as no link.
    const Json links = hub.links();
    if (links.is_object() && links.contains("links"))
        for (const Json &l : links["links"])
            if (l.value("device_id", std::string()) == deviceId) {
                *openedAtMs = l.value("opened_at", qint64(0));
                return true;
            }
    return false;
}

// The largest top-level window of a process: its main window (a tray icon, before it docks,
// is a small one).
std::optional<XProbe::Window> mainWindowOf(qint64 pid, const QByteArray &instance)
{
    // Keeps the window with the largest area; on a tie the first one found stays. Returns nullopt
    // when the process has no window with that instance name.
    XProbe x;
    std::optional<XProbe::Window> best;
    for (const XProbe::Window &w : x.windowsOf(pid, instance))
        if (!best || w.geometry.width() * w.geometry.height() > best->geometry.width() * best->geometry.height())
            best = w;
    return best;
}

int run(const QString &program, const QStringList &args)
{
    // Returns the exit code, or -1 if the process crashed or did not finish within 10 s (it is
    // then killed). A program that fails to start also ends up at -1 through the timeout branch.
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// One program under test, holding its settings and every sample gathered for it across the phases.
// token is read only for the floor, whose link URL carries it; the program's token stays in its
// own store.
struct Subject {
    Subject(const char *n, QString p, QByteArray i) : name(n), program(std::move(p)), instance(std::move(i)) {}
    const char *name;
    QString program;
    QByteArray instance; // WM_CLASS instance name of its windows
    std::string deviceId;
    QString token;
    // Start-up series in ms from process start, one entry per recorded run.
    std::vector<double> dockMs, reparentMs, liveMs;
    std::vector<double> mapMs, paintMs, showLineMs;
    // The program's timing marks, by name: the first of each after a ring's send, in ms from it.
    std::map<QString, std::vector<double>> marks;
    // Rings skipped because the hub's reply lacked sent_us or no map was seen within 10 s; they
    // are not retried.
    int ringsMissed = 0;
    int cameBack = 0; // the window up again after its alarm was acknowledged
    double cpuPerRingMs = 0;
    Memory idleStart, idleEnd;
    // Stays -1 unless the idle phase ran to its end, which is how report() tells whether to print
    // it.
    double idleCpuMs = -1;
};

class Bench {
public:
    // Defaults, overridden from the command line; 0 skips a phase.
    int startups = 10;
    int rings = 30;
    int idleSeconds = 300;

    bool setUp()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || !m_x.isConnected()) {
            std::fprintf(stderr, "no X display: run inside scripts/headless.sh\n");
            return false;
        }
        if (!m_dir.isValid() || !m_hub.start()) {
            std::fprintf(stderr, "the dev hub did not start: %s\n", qPrintable(m_hub.output()));
            return false;
        }
        // The stamp option makes the hub put sent_us in its ring replies, the zero point of every
        // ring figure.
        m_hub.admin("POST", QStringLiteral("/admin/options"), {{"stamp", true}});

        // The program is paired the way its own store keeps it: the file under its data
        // folder, the token in the session's keyring.
        const QString file = m_dir.filePath(QStringLiteral("data/vornell/preferences.json"));
        QDir().mkpath(QFileInfo(file).path());
        Store store = openProgramStore();
        const Json device = m_hub.addDevice(QStringLiteral("Bench desk"));
        runTask(store.setBaseUrl(m_hub.baseUrl()));
        // Sets the cursor to the hub's current position, so events from before pairing are not
        // replayed to the program as missed alarms.
        runTask(store.setCursor(m_hub.events().value("cursor", qint64(0))));
        runTask(store.savePairing(QString::fromStdString(device["device_id"].get<std::string>()),
                                  QStringLiteral("Bench desk"),
                                  QString::fromStdString(device["device_token"].get<std::string>())));
        m_program.deviceId = device["device_id"].get<std::string>();

        // The floor gets its own device; its token goes on its command line instead of into a
        // store.
        const Json floorDevice = m_hub.addDevice(QStringLiteral("Floor"));
        m_floor.deviceId = floorDevice["device_id"].get<std::string>();
        m_floor.token = QString::fromStdString(floorDevice["device_token"].get<std::string>());

        // XDG_DATA_HOME points the program at the folder holding the preferences file written
        // above, so it starts paired. QT_QPA_PLATFORM=xcb puts its windows on the X server that
        // m_x watches.
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
        m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // Forwarded only when set in the bench's own environment. The marks table is built from
        // "timing <name> <us>" lines, so it stays empty if the program prints none.
        if (qEnvironmentVariableIsSet("VORNELL_TIMING"))
            m_env.insert(QStringLiteral("VORNELL_TIMING"), QStringLiteral("1"));
        return true;
    }

    // Undoes the process-wide store setup made by openProgramStore.
    void tearDown()
    {
        m_hub.stop();
        Store::resetProcessStore();
        Store::configure(nullptr, nullptr);
    }

    // The program's store as its file holds it now (the program writes it too).
    Store openProgramStore()
    {
        Store::resetProcessStore();
        // The same file path setUp created, with secrets in the keychain store, so the bench reads
        // and writes the pairing where the program keeps it.
        Store::configure(std::make_shared<JsonPreferenceFile>(m_dir.filePath(QStringLiteral("data/vornell/preferences.json"))),
                         std::make_shared<KeychainSecretStore>());
        return runTask(Store::open());
    }

    // The hub's cursor is read at each launch. For the program it is written into its preferences
    // file before start; for the floor it goes into the link URL.
    std::unique_ptr<Child> launch(const Subject &s)
    {
        QStringList args;
        const qint64 cursor = m_hub.events().value("cursor", qint64(0));
        // Tells the subjects apart by address, so only m_program itself takes this branch.
        if (&s == &m_program) {
            // The hub replays every event past a link's cursor, whichever device it was rung
            // for: the floor's rings must not come back as missed alarms.
            Store store = openProgramStore();
            runTask(store.setCursor(cursor));
            args << QStringLiteral("--hidden");
        } else {
            // From the hub's cursor, as a program that keeps its place would.
            args << m_hub.linkUrl(m_floor.token, cursor);
        }
        auto child = std::make_unique<Child>(s.program, args, m_env);
        child->start();
        return child;
    }

    // Two waits of up to 30 s each. The first also ends if the child exits, and the !dock test
    // then reports the failure. A dock counts only once viewableUs is set. Samples are stored only
    // when record is true.
    bool waitDockedAndLive(Subject &s, Child &c, bool record)
    {
        std::optional<XWatch::Dock> dock;
        if (!waitFor([&] { return ((dock = m_x.dockOf(c.pid())) && dock->viewableUs) || !c.running(); }, 30000)
            || !dock) {
            std::fprintf(stderr, "%s: the tray icon did not dock\n%s\n", s.name, qPrintable(c.output()));
            return false;
        }
        qint64 openedAtMs = 0;
        if (!waitFor([&] { return linkOpenFor(m_hub, s.deviceId, &openedAtMs); }, 30000)) {
            std::fprintf(stderr, "%s: the link did not come up\n%s\n", s.name, qPrintable(c.output()));
            return false;
        }
        if (record) {
            // Dock and reparent times use the steady clock on both sides. The live time compares
            // the hub's opened_at, in ms, with the wall start: for example, a start at 5,000,000
            // µs and opened_at 5,250 ms give 250,000 µs, or 250 ms.
            s.dockMs.push_back(double(dock->viewableUs - c.startSteadyUs) / 1000.0);
            s.reparentMs.push_back(double(dock->reparentedUs - c.startSteadyUs) / 1000.0);
            s.liveMs.push_back(double(openedAtMs * 1000 - c.startWallUs) / 1000.0);
        }
        return true;
    }

    // Waits up to 10 s for the hub to drop the link, so the next launch's linkOpenFor cannot match
    // the old one; a timeout is ignored.
    void stopAndWaitClosed(const Subject &s, Child &c)
    {
        c.stop();
        if (qEnvironmentVariableIntValue("BENCH_VERBOSE"))
            std::fprintf(stderr, "--- %s output:\n%s", s.name, qPrintable(c.output()));
        qint64 ignored = 0;
        waitFor([&] { return !linkOpenFor(m_hub, s.deviceId, &ignored); }, 10000);
    }

    bool measureStartups()
    {
        std::printf("start-up: %d runs each, alternating, after one warm-up each\n", startups);
        // i = -1 is the unrecorded warm-up. Because -1 % 2 is -1 in C++, the order runs floor
        // first at -1, program first at 0, floor first at 1, and so on, alternating.
        for (int i = -1; i < startups; ++i) {
            Subject *order[2] = {&m_program, &m_floor};
            if (i % 2)
                std::swap(order[0], order[1]);
            for (Subject *s : order) {
                auto child = launch(*s);
                const bool ok = waitDockedAndLive(*s, *child, i >= 0);
                // The child is stopped before the failure check, so an early return leaves no
                // program running.
                stopAndWaitClosed(*s, *child);
                if (!ok)
                    return false;
                pause(300);
            }
        }
        return true;
    }

    // The program is launched and waits to dock without recording, its main window is found, and a
    // 1 s pause lets it settle. Rings -3 to -1 are warm-ups whose samples are dropped.
    bool measureRings(Subject &s)
    {
        std::printf("ring: %s, %d rings after 3 warm-up rings\n", s.name, rings);
        auto child = launch(s);
        if (!waitDockedAndLive(s, *child, false))
            return false;
        std::optional<XProbe::Window> window;
        if (!waitFor([&] { return (window = mainWindowOf(child->pid(), s.instance)).has_value(); }, 10000)) {
            std::fprintf(stderr, "%s: no main window\n", s.name);
            return false;
        }
        pause(1000);
        const auto acknowledge = [&] {
            // Return on the focused button, through the X server.
            run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                                            QString::number(window->id), QStringLiteral("key"), QStringLiteral("Return")});
        };
        // The window counts as hidden once XWatch has seen as many unmaps as maps; for example, 4
        // maps and 4 unmaps.
        const auto hidden = [&] { return m_x.unmapCount(window->id) >= m_x.mapCount(window->id); };
        double cpuBefore = 0;
        // The CPU baseline is read at i == 0, so warm-up rings are excluded; the per-ring figure
        // still includes the pauses between rings.
        for (int i = -3; i < rings; ++i) {
            if (i == 0)
                cpuBefore = cpuMsOf(child->pid());
            // The window must be down before the ring, or there is no map to time.
            if (!hidden()) {
                // A window still up, for instance one that showed late after a missed ring, is
                // counted, acknowledged and waited down before the next ring.
                ++s.cameBack;
                acknowledge();
                if (!waitFor(hidden, 8000)) {
                    std::fprintf(stderr, "%s: the window stays up\n%s\n", s.name, qPrintable(child->output()));
                    return false;
                }
                pause(300);
            }
            // Counts taken before the ring, so the waits below look only at what this ring caused.
            const int unmapsBefore = m_x.unmapCount(window->id);
            const size_t linesBefore = child->lines.size();
            // Armed for this window before the ring is posted, so the map it causes is caught.
            m_x.arm(window->id, XWatch::grabScreen());
            const auto reply = m_hub.admin("POST", QStringLiteral("/admin/ring"),
                                           {{"title", "Bench"}, {"body", "ring " + std::to_string(i)}, {"device_id", s.deviceId}});
            // sent_us is 0 when the reply lacks it; the ring is then counted as missed without
            // waiting.
            const qint64 sentUs = reply.body.value("sent_us", qint64(0));
            const QString id = QString::fromStdString(reply.body["event"].value("id", std::string()));
            std::optional<XWatch::Show> shown;
            // A missed ring is not acknowledged here; the hidden() check at the top of the next
            // turn handles a window that comes up late.
            if (!sentUs || !waitFor([&] { return (shown = m_x.shown()).has_value(); }, 10000)) {
                std::fprintf(stderr, "%s: ring %d: the window did not show\n", s.name, i);
                ++s.ringsMissed;
                continue;
            }
            const QString showPrefix = QStringLiteral("show ") + id;
            // Waits up to 2 s for the show line; a timeout only leaves this ring without a
            // showLineMs sample.
            waitFor([&] { return child->lineAt(showPrefix) != 0; }, 2000);
            if (i >= 0) {
                // Both stamps are wall-clock microseconds; for example, a map at sent_us + 18,400
                // records 18.4 ms.
                s.mapMs.push_back(double(shown->mappedWallUs - sentUs) / 1000.0);
                // A pixels sample is added only when XWatch reported a paint time.
                if (shown->paintedWallUs)
                    s.paintMs.push_back(double(shown->paintedWallUs - sentUs) / 1000.0);
                if (const qint64 at = child->lineAt(showPrefix))
                    s.showLineMs.push_back(double(at - sentUs) / 1000.0);
            }
            // A key acknowledges once the card has been on screen for 600 ms.
            pause(700);
            acknowledge();
            // Needs an unmap beyond the count taken before the ring. Unlike a missed show, a
            // window that never hides ends the phase.
            if (!waitFor([&] { return m_x.unmapCount(window->id) > unmapsBefore; }, 8000)) {
                std::fprintf(stderr, "%s: ring %d: the window did not hide\n%s\n", s.name, i, qPrintable(child->output()));
                return false;
            }
            // Only lines read since this ring began are scanned, and warm-ups are excluded.
            if (i >= 0)
                _collectMarks(s, *child, linesBefore, sentUs);
            pause(300);
        }
        // Divides by rings, with the CPU time of the three warm-ups excluded.
        if (rings > 0)
            s.cpuPerRingMs = (cpuMsOf(child->pid()) - cpuBefore) / rings;
        stopAndWaitClosed(s, *child);
        return true;
    }

    // Reads lines of exactly three words starting with "timing" and keeps the first time for each
    // name at or after sentUs. For example, "timing paint 1005000" with sentUs 1,000,000 gives 5.0
    // ms, while marks earlier than sentUs are ignored.
    static void _collectMarks(Subject &s, const Child &c, size_t from, qint64 sentUs)
    {
        std::map<QString, double> first;
        for (size_t i = from; i < c.lines.size(); ++i) {
            const QStringList parts = c.lines[i].text.split(QLatin1Char(' '));
            if (parts.size() != 3 || parts[0] != QLatin1String("timing"))
                continue;
            const qint64 us = parts[2].toLongLong();
            if (us >= sentUs && !first.count(parts[1]))
                first[parts[1]] = double(us - sentUs) / 1000.0;
        }
        for (const auto &[name, ms] : first)
            s.marks[name].push_back(ms);
    }

    // Both programs run at once. The memory and CPU baselines are taken after both have docked and
    // gone live.
    bool measureIdle()
    {
        std::printf("idle: both side by side for %d s\n", idleSeconds);
        auto program = launch(m_program);
        auto floor = launch(m_floor);
        if (!waitDockedAndLive(m_program, *program, false) || !waitDockedAndLive(m_floor, *floor, false))
            return false;
        const double programCpu = cpuMsOf(program->pid()), floorCpu = cpuMsOf(floor->pid());
        m_program.idleStart = memoryOf(program->pid());
        m_floor.idleStart = memoryOf(floor->pid());
        // Pauses in steps of at most 60 s, checking that both programs are alive after each step.
        // With 150 s, the steps are 60, 60 and 30, printing "90 s left" and "30 s left".
        for (int left = idleSeconds; left > 0; left -= 60) {
            pause(std::min(left, 60) * 1000);
            if (!program->running() || !floor->running()) {
                std::fprintf(stderr, "idle: a program ended\n");
                return false;
            }
            if (left > 60)
                std::printf("  %d s left\n", left - 60);
            std::fflush(stdout);
        }
        m_program.idleEnd = memoryOf(program->pid());
        m_floor.idleEnd = memoryOf(floor->pid());
        // The CPU figures are differences across the idle time, in ms.
        m_program.idleCpuMs = cpuMsOf(program->pid()) - programCpu;
        m_floor.idleCpuMs = cpuMsOf(floor->pid()) - floorCpu;
        stopAndWaitClosed(m_program, *program);
        stopAndWaitClosed(m_floor, *floor);
        return true;
    }

    // Each section prints only when both subjects have samples for it. The ratio is program over
    // floor, for example 24.0 against 12.0 gives "2.00x", and it shows "-" when the floor's value
    // is not above 0.
    void report() const
    {
        const Subject &p = m_program, &f = m_floor;
        std::printf("\n%-44s %-6s %12s %12s %7s  %s\n", "vornell against the floor program", "", "vornell", "floor",
                    "ratio", "goal");
        const auto row = [](const char *what, const char *stat, double a, double b, const char *unit,
                            const QString &goal = {}) {
            const QString ratio = b > 0 ? QString::asprintf("%.2fx", a / b) : QStringLiteral("-");
            std::printf("%-44s %-6s %8.1f %-3s %8.1f %-3s %7s  %s\n", what, stat, a, unit, b, unit, qPrintable(ratio),
                        qPrintable(goal));
        };
        const auto goal = [](const char *text, bool met) {
            return QString::fromLatin1(text) + (met ? QStringLiteral(": met") : QStringLiteral(": MISSED"));
        };

        if (!p.dockMs.empty() && !f.dockMs.empty()) {
            const Stats a = stats(p.dockMs), b = stats(f.dockMs);
            std::printf("start-up, %zu runs each\n", a.n);
            row("  process start -> tray icon docked", "median", a.median, b.median, "ms",
                goal("<= 2x", a.median <= 2 * b.median));
            row("", "p90", a.p90, b.p90, "ms");
            const Stats c = stats(p.reparentMs), d = stats(f.reparentMs);
            row("  process start -> icon reparented into tray", "median", c.median, d.median, "ms");
            const Stats e = stats(p.liveMs), g = stats(f.liveMs);
            row("  process start -> link opened at the hub", "median", e.median, g.median, "ms");
            row("", "p90", e.p90, g.p90, "ms");
        }
        if (!p.mapMs.empty() && !f.mapMs.empty()) {
            const Stats a = stats(p.mapMs), b = stats(f.mapMs);
            std::printf("ring, window hidden, acknowledged with Return between rings (%zu and %zu rings)\n", a.n, b.n);
            row("  hub send -> window mapped", "median", a.median, b.median, "ms", goal("<= 30 ms", a.median <= 30));
            row("", "p90", a.p90, b.p90, "ms");
            row("", "p99", a.p99, b.p99, "ms", goal("<= 60 ms", a.p99 <= 60));
            const Stats c = stats(p.paintMs), d = stats(f.paintMs);
            row("  hub send -> first pixels on screen", "median", c.median, d.median, "ms");
            row("", "p90", c.p90, d.p90, "ms");
            row("", "p99", c.p99, d.p99, "ms");
            const Stats e = stats(p.showLineMs), g = stats(f.showLineMs);
            row("  hub send -> \"show <id>\" line read", "median", e.median, g.median, "ms");
            row("", "p99", e.p99, g.p99, "ms");
            row("  CPU time a ring (show to hidden)", "mean", p.cpuPerRingMs, f.cpuPerRingMs, "ms");
            if (!p.marks.empty()) {
                // In the order they came, by median.
                std::vector<std::pair<double, QString>> order;
                for (const auto &[name, v] : p.marks)
                    order.emplace_back(stats(v).median, name);
                std::sort(order.begin(), order.end());
                std::printf("  vornell's own marks, ms after the hub's send (first of each a ring):\n");
                for (const auto &[median, name] : order) {
                    const Stats m = stats(p.marks.at(name));
                    std::printf("    %-28s median %7.1f  p90 %7.1f  (%zu)\n", qPrintable(name), m.median, m.p90, m.n);
                }
            }
            std::printf("  samples: map %zu/%zu, pixels %zu/%zu, line %zu/%zu; rings not shown %d/%d; "
                        "window up again after acknowledging %d/%d\n",
                        a.n, b.n, c.n, d.n, e.n, g.n, p.ringsMissed, f.ringsMissed, p.cameBack, f.cameBack);
        }
        // Prints only after measureIdle completed the full idle time, because idleCpuMs is set
        // only at its end.
        if (p.idleCpuMs >= 0) {
            const auto mib = [](qint64 kb) { return double(kb) / 1024.0; };
            std::printf("idle, side by side, paired, live and hidden for %d s\n", idleSeconds);
            row("  Pss at the end", "", mib(p.idleEnd.pssKb), mib(f.idleEnd.pssKb), "MiB",
                goal("<= 1.25x", double(p.idleEnd.pssKb) <= 1.25 * double(f.idleEnd.pssKb)));
            row("    anonymous", "", mib(p.idleEnd.pssAnonKb), mib(f.idleEnd.pssAnonKb), "MiB");
            row("    file-backed", "", mib(p.idleEnd.pssFileKb), mib(f.idleEnd.pssFileKb), "MiB");
            row("  private (clean + dirty)", "", mib(p.idleEnd.privateKb), mib(f.idleEnd.privateKb), "MiB");
            row("  Rss", "", mib(p.idleEnd.rssKb), mib(f.idleEnd.rssKb), "MiB");
            row("  Pss when the idle time began", "", mib(p.idleStart.pssKb), mib(f.idleStart.pssKb), "MiB");
            row("  CPU time over the idle time (utime+stime)", "", p.idleCpuMs, f.idleCpuMs, "ms");
        }
    }

    // The program paths come from compile-time macros; the instance names are matched by
    // mainWindowOf against the windows' WM_CLASS.
    Subject m_program{"vornell", QStringLiteral(VORNELL_PROGRAM), "vornell"};
    Subject m_floor{"floor", QStringLiteral(FLOOR_PROGRAM), "bench_floor_tray"};

private:
    // Declared first, so the X connection exists before the folder and hub; setUp checks it.
    XWatch m_x;
    QTemporaryDir m_dir;
    DevHubFixture m_hub;
    QProcessEnvironment m_env;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Bench bench;
    const QStringList args = QCoreApplication::arguments();
    // Each option consumes the next argument as a number. A missing or non-numeric value becomes
    // 0, which skips that phase; an unknown option prints the usage and exits with 2.
    for (int i = 1; i < args.size(); ++i) {
        const QString a = args[i];
        const int value = args.value(i + 1).toInt();
        if (a == QLatin1String("--startups"))
            bench.startups = value;
        else if (a == QLatin1String("--rings"))
            bench.rings = value;
        else if (a == QLatin1String("--idle"))
            bench.idleSeconds = value;
        else {
            std::fprintf(stderr, "usage: bench_program [--startups N] [--rings N] [--idle SECONDS]\n");
            return 2;
        }
        // Skips the value just consumed.
        ++i;
    }
    if (!bench.setUp())
        return 1;
    // Every figure here is wall time on a shared machine: say how busy it was.
    const auto load = [] {
        QFile f(QStringLiteral("/proc/loadavg"));
        return f.open(QIODevice::ReadOnly) ? f.readLine().trimmed() : QByteArray("?");
    };
    std::printf("load average at the start: %s\n", load().constData());
    bool ok = true;
    // Phases run in order, and a failure skips the later ones. report() still prints whatever was
    // gathered and tearDown still runs; any failure makes the exit code 1.
    if (bench.startups > 0)
        ok = bench.measureStartups();
    if (ok && bench.rings > 0)
        ok = bench.measureRings(bench.m_program) && bench.measureRings(bench.m_floor);
    if (ok && bench.idleSeconds > 0)
        ok = bench.measureIdle();
    bench.report();
    std::printf("load average at the end: %s\n", load().constData());
    bench.tearDown();
    return ok ? 0 : 1;
}
