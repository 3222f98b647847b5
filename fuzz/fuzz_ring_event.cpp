// A ring as the hub words it: any JSON value, then the card's texts rendered from it and the
// history record it becomes.
#include <QRegularExpression>

#include "fuzz_support.h"
#include "models/alert_record.h"
#include "models/ring_event.h"
#include "services/alarm_task_handler.h"
#include "virtual_clock.h"

using namespace json_util;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensureApp();
    static VirtualClock clock;
    const QByteArray input = fuzz::bytes(data, size);
    const Json json = Json::parse(input.cbegin(), input.cend(), nullptr, false);
    if (json.is_discarded())
        return 0;

    std::optional<RingEvent> event;
    try {
        event = RingEvent::tryParse(json, clock);
    } catch (const DecodeError &) {
        // A mistyped member: the frame is dropped by its caller.
        return 0;
    }
    const Json *t = member(json, "t");
    const Json *id = member(json, "id");
    const bool ringShaped = t && t->is_string() && t->get_ref<const std::string &>() == "ring" && id && id->is_string();
    FUZZ_CHECK(event.has_value() == ringShaped);
    if (!event)
        return 0;

    FUZZ_CHECK(event->id == toQString(id->get_ref<const std::string &>()));
    FUZZ_CHECK(event->at.isValid());
    FUZZ_CHECK(!event->sourceName || (!event->sourceName->isEmpty() && *event->sourceName == event->sourceName->trimmed()));
    if (const Json *vars = member(json, "vars"); vars && vars->is_object())
        FUZZ_CHECK(event->vars.size() == vars->size());
    else
        FUZZ_CHECK(event->vars.empty());

    // Each variable renders as its own value, the first of its name winning.
    static const QRegularExpression renderable(QStringLiteral("^[a-zA-Z0-9_.]+$"));
    for (const auto &[key, value] : event->vars) {
        if (!renderable.match(key).hasMatch())
            continue;
        FUZZ_CHECK(event->var(key).has_value());
        FUZZ_CHECK(event->render(QStringLiteral("{{vars.") + key + QStringLiteral("}}")) == event->var(key)->trimmed());
    }
    // The hub's own texts used as templates: whatever they hold, rendering ends.
    event->render(event->title.value_or(QString()));
    event->render(event->body.value_or(QString()) + QStringLiteral("{{ title }}{{body}}{{vars.}}"));
    FUZZ_CHECK(event->render(QStringLiteral("{{title}}")) == event->title.value_or(QString()).trimmed());
    event->isExpired(clock);

    // The history keeps it as it came.
    const AlertRecord record = AlertRecord::from(*event, QStringLiteral("rang"), event->replay);
    FUZZ_CHECK(AlertRecord::fromJson(record.toJson()) == record);
    // The "ring" message for the card is plain JSON.
    const Json message = AlarmTaskHandler::_ringMessage(*event, true);
    FUZZ_CHECK(message.is_object());
    message.dump();
    return 0;
}
