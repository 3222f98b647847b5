#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QString>

#include <nlohmann/json.hpp>

using ojson = nlohmann::ordered_json;

struct HubDevice {
    std::string id;
    std::string name;
    std::string platform;
    std::string token;
    bool revoked = false;
    qint64 pairedAtMs = 0;
};

// A trigger URL: fetching https://<host>:<trigger port>/t/<token> rings the paired devices.
struct HubTrigger {
    std::string id;
    std::string token;
    std::string name;
    std::string chime; // empty: the hub's default chime
    std::string title; // used when the request brings no title
    std::string body;
    qint64 cooldownMs = 0; // 0: none
    int rateLimit = 0;     // requests per minute, 0: none
    std::string rateLimitError = "rate limit exceeded";
    qint64 createdAtMs = 0;
};

struct HubPairingCode {
    std::string code;
    bool reusable = false;
    std::string presetToken; // empty: a fresh random token is issued
};

// Everything the hub remembers, with no networking: devices, pairing codes, chimes, the event
// log with its cursor, and the receipts. Optionally mirrored to a JSON file after each change.
class HubState {
public:
    explicit HubState(QString path = {});

    bool load(QString *error);
    void save() const;

    // Pairing codes look like ABCD-1234; matching ignores case and surrounding blanks.
    static std::string newCodeText();
    static std::string normaliseCode(const std::string &text);
    HubPairingCode &issueCode(std::string code, bool reusable, std::string presetToken);
    std::optional<HubPairingCode> takeCode(const std::string &code);
    const std::vector<HubPairingCode> &codes() const { return m_codes; }

    HubDevice &addDevice(std::string name, std::string platform, std::string token);
    HubDevice *deviceByToken(const std::string &token);
    HubDevice *deviceById(const std::string &id);
    const std::vector<HubDevice> &devices() const { return m_devices; }
    static ojson deviceJson(const HubDevice &d, bool withToken);

    const ojson &chimes() const { return m_chimes; }
    void setChimes(ojson array);
    // Inserts or replaces by slug; returns the stored object.
    ojson upsertChime(ojson chime);
    bool removeChime(const std::string &slug);
    int chimeVersion(const std::string &slug) const;

    // Assigns the id and a fresh token; returns the stored trigger.
    HubTrigger &addTrigger(HubTrigger trigger);
    bool removeTrigger(const std::string &id);
    HubTrigger *triggerByToken(const std::string &token);
    const std::vector<HubTrigger> &triggers() const { return m_triggers; }
    static ojson triggerJson(const HubTrigger &t);

    qint64 cursor() const { return m_cursor; }
    // Builds the ring frame from the admin request, assigns the next seq and stores it.
    ojson addEvent(const ojson &request);
    const std::vector<ojson> &events() const { return m_events; }
    void clearEvents();

    void addReceipt(ojson receipt);
    const std::vector<ojson> &receipts() const { return m_receipts; }
    void clearReceipts();

    static qint64 nowMs();
    static std::string randomHex(int bytes);

private:
    static ojson defaultChimes();

    QString m_path;
    std::vector<HubDevice> m_devices;
    std::vector<HubPairingCode> m_codes;
    std::vector<HubTrigger> m_triggers;
    int m_nextTrigger = 1;
    ojson m_chimes = ojson::array();
    std::vector<ojson> m_events;
    std::vector<ojson> m_receipts;
    qint64 m_cursor = 0;
    int m_nextDevice = 1;
};
