/*
 * Reads the in-memory preference file back as JSON, keeping only keys that begin with the store's
 * prefix, with the prefix stripped; a missing file, text that does not parse, or JSON that is not
 * an object gives an empty object.
 */
#include "store_fixture.h"

Store::Json StoreFixture::fileObject() const
{
    Store::Json out = Store::Json::object();
    if (!file->bytes)
        return out;
    const auto doc = Store::Json::parse(file->bytes->toStdString(), nullptr, false);
    if (!doc.is_object())
        return out;
    const std::string prefix = Store::keyPrefix.toStdString();
    for (const auto &[k, v] : doc.items())
        if (k.rfind(prefix, 0) == 0)
            out[k.substr(prefix.size())] = v;
    return out;
}
