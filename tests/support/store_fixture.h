#pragma once

#include <memory>

#include "fake_secret_store.h"
#include "memory_preference_file.h"
#include "services/store.h"

// A process store over an in-memory file and fake protected storage, fresh for each test.
struct StoreFixture {
    std::shared_ptr<MemoryPreferenceFile> file = std::make_shared<MemoryPreferenceFile>();
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();

    StoreFixture()
    {
        Store::resetProcessStore();
        Store::configure(file, secrets);
    }
    ~StoreFixture()
    {
        Store::resetProcessStore();
        Store::configure(nullptr, nullptr);
    }

    // The file's keys without their prefix, as JSON.
    Store::Json fileObject() const;
};
