// Messages from the user interface into the service core, one JSON value per line, with an
// alarm ringing when the first byte is odd. Whatever they say, the core answers only with
// well-formed messages, keeps working, stops cleanly, and a stop by the person acknowledges
// the alarm that was ringing.
#include "fake_audio_player.h"
#include "fake_notification_service.h"
#include "fuzz_support.h"
#include "services/alarm_task_handler.h"
#include "services/connection.h"
#include "services/in_process_runtime.h"
#include "services/ringer.h"
#include "store_fixture.h"
#include "virtual_clock.h"

using namespace json_util;

namespace {

size_t countStatus(const std::vector<Json> &messages)
{
    // Counts the collected messages whose t member is the string status.
    return size_t(std::count_if(messages.begin(), messages.end(), [](const Json &m) { return m.value("t", "") == "status"; }));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensureApp();
    static VirtualClock clock;
    StoreFixture fx;
    FakeNotificationService notifications;
    std::vector<Json> received;
    {
        // The core runs with the virtual clock, the fake notification service and a factory that
        // gives each request its own fake audio player.
        InProcessRuntime runtime(AlarmServices{&clock, &notifications, [] { return std::make_unique<FakeAudioPlayer>(); }});
        // Every message the core sends back lands in received; their shape is checked only after
        // the runtime is gone.
        runtime.listen([&received](const Json &m) { received.push_back(m); });
        fuzz::finish(runtime.start());
        AlarmTaskHandler *core = runtime.core();
        // The started core must have both a connection and a ringer before any fuzzed message is
        // sent.
        FUZZ_CHECK(core && core->connection() && core->ringer());

        // An odd first byte starts the run with an alarm ringing; empty input never rings.
        bool ringing = size > 0 && (data[0] & 1);
        RingEvent event;
        event.id = QStringLiteral("fuzz-ring");
        event.title = QStringLiteral("Wake up");
        event.at = clock.now();
        if (ringing) {
            // Emitting the connection's events signal hands the ring to the core as if it came
            // from the hub; the loop turns until the ringer reports it active.
            Q_EMIT core->connection()->events(event);
            FUZZ_CHECK(fuzz::pumpUntil([&] { return core->ringer()->active().has_value(); }));
        }

        bool expectAcknowledged = false;
        for (const QByteArray &line : fuzz::lines(fuzz::bytes(data, size))) {
            const Json message = Json::parse(line.cbegin(), line.cend(), nullptr, false);
            // Lines that are not valid JSON are skipped and never sent to the core.
            if (message.is_discarded())
                continue;
            const Json *t = member(message, "t");
            if (t && t->is_string() && t->get_ref<const std::string &>() == "stop") {
                // Any stop ends the expected ringing, but an acknowledgement is expected only from
                // a stop with byUser true that came while an alarm rang.
                expectAcknowledged = expectAcknowledged || (ringing && trueOnly(message, "byUser"));
                ringing = false;
            }
            runtime.toAlarm(message);
        }
        // Still answering after all of that.
        const size_t statusBefore = countStatus(received);
        // A status request after the fuzzed messages must still draw a new status reply, which
        // shows the core kept working.
        runtime.toAlarm({{"t", "status"}});
        FUZZ_CHECK(fuzz::pumpUntil([&] { return countStatus(received) > statusBefore; }));
        FUZZ_CHECK(fuzz::pumpUntil([&] { return ringing == runtime.core()->ringer()->active().has_value(); }));
        if (expectAcknowledged) {
            // A second Store opened on the same fixture must show this ring as the newest alert,
            // with an acknowledgement time.
            Store store = fuzz::finish(Store::open());
            FUZZ_CHECK(fuzz::pumpUntil([&] {
                const auto alerts = store.recentAlerts();
                return !alerts.empty() && alerts.front().id == event.id && alerts.front().acknowledgedAt.has_value();
            }));
        }
        fuzz::finish(runtime.stop());
        // Once stopped, the runtime must hold no core.
        FUZZ_CHECK(!runtime.core());
    }
    // One more turn of the event loop lets late replies arrive before the collected messages are
    // checked.
    QCoreApplication::processEvents();
    // Each reply must be an object whose t member is a string.
    for (const Json &m : received) {
        const Json *t = member(m, "t");
        FUZZ_CHECK(m.is_object() && t && t->is_string());
    }
    return 0;
}
