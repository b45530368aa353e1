/*
 * Decodes the JSON request bodies of the access-control pages into the structs declared in the
 * header. Each public Decode goes through decodeObject, which parses the body, refuses a root that
 * ExpectObject rejects, and treats a literal null as success without touching the struct.
 * Otherwise it hands the root to a lambda that chains member readers with &&. The first failing
 * member stops decoding and leaves its message in *error, while members read before it stay
 * filled. The private helpers add int32 range checks and string or integer lists on top of the
 * json:: readers, in the same error wording.
 */
#include "handlers/acs_forms.h"

#include "types/decode.h"

namespace forms {
namespace {

bool int32Member(const cJSON* o, const char* key, int32_t* out, std::string* error)
{
    // v is seeded with the current field, so whatever GetInt leaves unwritten is stored back
    // unchanged at the end.
    int64_t v = *out;
    if (!json::GetInt(o, key, &v, error)) return false;
    // For example, 3000000000 exceeds INT32_MAX (2147483647) and fails with an error naming the
    // number and the field, leaving *out as it was.
    if (v < INT32_MIN || v > INT32_MAX) {
        *error = "json: cannot unmarshal number " + std::to_string(v) + " into field \"" + key + "\" of type int32";
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

bool int32List(const cJSON* o, const char* key, std::vector<int32_t>* out, std::string* error)
{
    const cJSON* list = json::Member(o, key);
    // An absent list is a success that leaves *out as it was.
    if (!list) return true;
    if (!json::ExpectArray(list, key, error)) return false;
    const cJSON* v = nullptr;
    cJSON_ArrayForEach(v, list)
    {
        int64_t n = 0;
        // Any element that IntegerOf does not accept, or that lies outside int32, fails the whole
        // list. Elements already appended stay in *out.
        if (!json::IntegerOf(v, &n) || n < INT32_MIN || n > INT32_MAX) {
            *error = std::string("json: cannot unmarshal ") + (cJSON_IsNumber(v) ? "number" : "value") +
                " into field \"" + key + "\" of type int32";
            return false;
        }
        // This appends without clearing, so anything already in *out is kept ahead of the decoded
        // elements.
        out->push_back(static_cast<int32_t>(n));
    }
    return true;
}

bool textList(const cJSON* o, const char* key, std::vector<std::string>* out, std::string* error)
{
    const cJSON* list = json::Member(o, key);
    if (!list) return true;
    if (!json::ExpectArray(list, key, error)) return false;
    const cJSON* v = nullptr;
    cJSON_ArrayForEach(v, list)
    {
        // Every element must be a string; a number or null element fails the list.
        if (!cJSON_IsString(v)) {
            *error = std::string("json: cannot unmarshal value into field \"") + key + "\" of type string";
            return false;
        }
        out->push_back(v->valuestring);
    }
    return true;
}

// An unsigned 64-bit number (a card number), exactly as written; one that
// does not fit is refused, never stored as another.
bool uint64Member(const cJSON* o, const char* key, uint64_t* out, std::string* error)
{
    const cJSON* v = json::Member(o, key);
    // An absent card number leaves *out as it was.
    if (!v) return true;
    if (!json::UnsignedOf(v, out)) {
        *error = std::string("json: cannot unmarshal ") + (cJSON_IsNumber(v) ? "number" : "value") + " into field \"" +
            key + "\" of type uint64";
        return false;
    }
    return true;
}

// The body as one JSON object (null decodes to nothing).
template <typename Fill>
bool decodeObject(std::string_view body, const char* type, std::string* error, Fill fill)
{
    json::Document doc;
    if (!doc.Parse(body, error)) return false;
    if (!json::ExpectObject(doc.Root(), type, error)) return false;
    // A null body decodes to nothing, so the struct keeps whatever it held and the call succeeds.
    if (cJSON_IsNull(doc.Root())) return true;
    return fill(doc.Root());
}

}  // namespace

bool Decode(std::string_view body, AcsConfigJson* out, std::string* error)
{
    return decodeObject(body, "handlers.AcsConfigJson", error,
                        [&](const cJSON* o) { return json::GetBool(o, "traps", &out->Traps, error); });
}

bool Decode(std::string_view body, AcsDoorJson* out, std::string* error)
{
    return decodeObject(body, "handlers.AcsDoorJson", error, [&](const cJSON* o) {
        // The order of the && chain is the order members are checked in, so the error reported is
        // that of the first bad member in this order.
        return json::GetString(o, "name", &out->Name, error) && int32List(o, "reader_ids", &out->ReaderIds, error) &&
            int32Member(o, "lock_id", &out->LockId, error) && int32Member(o, "door_sensor", &out->DoorSensor, error) &&
            json::GetBool(o, "has_button", &out->HasButton, error) &&
            int32Member(o, "button_id", &out->ButtonId, error) &&
            json::GetString(o, "device2FA", &out->Device2FA, error);
    });
}

bool Decode(std::string_view body, AcsDoorGroupJson* out, std::string* error)
{
    return decodeObject(body, "handlers.AcsDoorGroupJson", error, [&](const cJSON* o) {
        return json::GetString(o, "name", &out->Name, error) && textList(o, "doors", &out->Doors, error) &&
            int32List(o, "reader_ids", &out->ReaderIds, error);
    });
}

bool Decode(std::string_view body, AcsZoneJson* out, std::string* error)
{
    return decodeObject(body, "handlers.AcsZoneJson", error, [&](const cJSON* o) {
        return json::GetString(o, "name", &out->Name, error) && textList(o, "doors", &out->Doors, error) &&
            textList(o, "door_groups", &out->DoorGroups, error);
    });
}

bool Decode(std::string_view body, AcsUserJson* out, std::string* error)
{
    return decodeObject(body, "handlers.AcsUserJson", error, [&](const cJSON* o) {
        return json::GetString(o, "name", &out->Name, error) && json::GetString(o, "password", &out->Password, error) &&
            uint64Member(o, "card_id", &out->CardId, error) && json::GetString(o, "card_type", &out->CardType, error) &&
            textList(o, "zones", &out->Zones, error);
    });
}

}  // namespace forms
