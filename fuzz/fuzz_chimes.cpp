// The hub's chime definitions, as the store keeps them and every ring looks them up.
#include "fuzz_support.h"
#include "models/chime_spec.h"

namespace {

// Whatever the input, any spec the decoders hand back must already lie within these bounds; a
// single failure aborts the run, so libFuzzer keeps the input.
void checkSpec(const ChimeSpec &s)
{
    FUZZ_CHECK(s.audio.volume >= 0.0 && s.audio.volume <= 1.0);
    FUZZ_CHECK(s.audio.loop >= 1 && s.audio.loop <= 20);
    FUZZ_CHECK(s.audio.gapMs >= 0 && s.audio.gapMs <= 10000);
    FUZZ_CHECK(!s.audio.source.isEmpty() && !s.audio.stream.isEmpty());
    FUZZ_CHECK(!s.visual.colors.empty());
    for (const QColor &c : s.visual.colors)
        FUZZ_CHECK(c.isValid() && c.alpha() == 255);
    FUZZ_CHECK(s.visual.hz >= 0.2 && s.visual.hz <= 10.0);
    FUZZ_CHECK(s.visual.durationMs >= 0 && s.visual.durationMs <= 60000);
    FUZZ_CHECK(s.notify.ringSeconds >= 1 && s.notify.ringSeconds <= 1800);
    FUZZ_CHECK(!s.priority.isEmpty());
    // A built-in asset, when the audio source names one, must resolve under sounds/.
    if (const auto asset = s.audio.builtinAsset())
        FUZZ_CHECK(asset->startsWith(QLatin1String("sounds/")));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytes(data, size);
    const QString text = QString::fromUtf8(input);

    const std::map<QString, CachedChime> chimes = CachedChime::decodeMap(text);
    // Each entry's key must be nonempty and equal the slug stored inside the chime.
    for (const auto &[slug, chime] : chimes) {
        FUZZ_CHECK(!slug.isEmpty());
        FUZZ_CHECK(chime.slug == slug);
        checkSpec(chime.spec);
    }
    // One definition on its own: strict only about the two durations.
    const Json json = Json::parse(input.cbegin(), input.cend(), nullptr, false);
    // Parsing with exceptions off gives a discarded value for malformed bytes, so only well-formed
    // JSON reaches fromJson.
    if (!json.is_discarded()) {
        try {
            checkSpec(ChimeSpec::fromJson(json));
        } catch (const DecodeError &) {
            // Rejection is accepted only from an object that has a notify member; any other JSON
            // value must decode into a spec within the bounds above.
            FUZZ_CHECK(json.is_object() && json.contains("notify"));
        }
    }
    // A colour text on its own.
    if (const auto color = parseHexColor(text))
        FUZZ_CHECK(color->isValid() && color->alpha() == 255);
    return 0;
}
