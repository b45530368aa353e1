/*
 * Decodes the outlet settings file into nested unit, module and outlet records and writes those
 * records back out as JSON under the same short keys. SockConfReadConfigFile reads the whole file
 * into memory and passes the text to SockConfDecode, which parses it with cJSON and walks "pdu",
 * then each entry's "mdu", then each "loads" list, using listOf with one decoder per level.
 * Decoding never fails: a list that is absent or not an array stays nullopt, and a member of the
 * wrong kind reads as empty, zero or false. Write mirrors that shape and emits null for an absent
 * list, so an absent list and an empty one stay distinct.
 */
#include "config/sockconf.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "types/decode.h"

namespace config {
namespace {

constexpr const char* kSockConfPath = "/home/system/settings/pdu/sock_conf.json";

// Lenient member readers: a member of the wrong kind stays empty.
std::string textOf(const cJSON* object, const char* key)
{
    const cJSON* v = json::Member(object, key);
    return cJSON_IsString(v) && v->valuestring ? v->valuestring : "";
}

int64_t intOf(const cJSON* object, const char* key)
{
    const cJSON* v = json::Member(object, key);
    // Only whole numbers within ±9e18 are taken, which keeps the cast inside int64_t's range; 30
    // gives 30, while 2.5, 1e19 or a string give 0.
    if (!cJSON_IsNumber(v) || v->valuedouble != std::floor(v->valuedouble) || std::fabs(v->valuedouble) > 9e18) {
        return 0;
    }
    return static_cast<int64_t>(v->valuedouble);
}

template <typename T, typename Fn>
std::optional<std::vector<T>> listOf(const cJSON* object, const char* key, Fn decode)
{
    const cJSON* v = json::Member(object, key);
    if (!cJSON_IsArray(v)) return std::nullopt;
    std::vector<T> list;
    const cJSON* item;
    // Every array item yields one entry, so positions are kept: an item that is not an object,
    // such as a string in "loads", becomes a default record with an empty name, rt 0 and wd false.
    cJSON_ArrayForEach(item, v) { list.push_back(cJSON_IsObject(item) ? decode(item) : T{}); }
    return list;
}

dataSockConfSock_t decodeLoad(const cJSON* o)
{
    dataSockConfSock_t load;
    load.Name = textOf(o, "n");
    load.RestartTime = intOf(o, "rt");
    const cJSON* wd = json::Member(o, "wd");
    // Only a JSON true counts; a string "true" or the number 1 reads as false.
    load.WatchdogAware = cJSON_IsTrue(wd);
    return load;
}

dataServiceMduConf_t decodeMdu(const cJSON* o)
{
    dataServiceMduConf_t mdu;
    mdu.Address = intOf(o, "addr");
    mdu.Load = listOf<dataSockConfSock_t>(o, "loads", decodeLoad);
    return mdu;
}

dataServicePduConf_t decodePdu(const cJSON* o)
{
    dataServicePduConf_t pdu;
    pdu.Name = textOf(o, "name");
    pdu.Mdu = listOf<dataServiceMduConf_t>(o, "mdu", decodeMdu);
    return pdu;
}

template <typename T, typename Fn>
void writeList(json::Writer& w, const std::optional<std::vector<T>>& list, Fn write)
{
    // Writing null rather than an empty array lets an absent list read back as nullopt again
    // instead of as an empty list.
    if (!list) {
        w.Null();
        return;
    }
    w.BeginArray();
    for (const auto& item : *list) write(item);
    w.EndArray();
}

}  // namespace

DataSockServiceConf_t SockConfDecode(std::string_view text)
{
    DataSockServiceConf_t conf;
    // A stored file, read as leniently as the services read it: a name that
    // an older build or an SNMP set stored with bytes that are no UTF-8 is
    // shown (as U+FFFD), not the whole page lost. Strictness is for bodies.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
    // Text that fails to parse leaves root null, and cJSON_IsObject rejects it just like a
    // non-object root, so conf.Pdu stays nullopt.
    if (cJSON_IsObject(root.get())) {
        conf.Pdu = listOf<dataServicePduConf_t>(root.get(), "pdu", decodePdu);
    }
    return conf;
}

bool SockConfReadConfigFile(DataSockServiceConf_t* conf, std::string* error)
{
    std::ifstream in(kSockConfPath, std::ios::binary);
    if (!in) {
        *error = std::string("open ") + kSockConfPath + ": " + std::strerror(errno);
        std::printf("%s\n", error->c_str());
        std::fflush(stdout);
        return false;
    }
    std::stringstream text;
    // Only a failed open is reported; the text that does arrive is decoded leniently like any
    // other.
    text << in.rdbuf();
    *conf = SockConfDecode(text.str());
    return true;
}

void Write(json::Writer& w, const DataSockServiceConf_t& conf)
{
    w.BeginObject().Key("pdu");
    writeList(w, conf.Pdu, [&w](const dataServicePduConf_t& pdu) {
        w.BeginObject().Key("name").String(pdu.Name).Key("mdu");
        writeList(w, pdu.Mdu, [&w](const dataServiceMduConf_t& mdu) {
            w.BeginObject().Key("addr").Int(mdu.Address).Key("loads");
            writeList(w, mdu.Load, [&w](const dataSockConfSock_t& load) {
                w.BeginObject().Key("n").String(load.Name).Key("rt").Int(load.RestartTime);
                w.Key("wd").Bool(load.WatchdogAware).EndObject();
            });
            w.EndObject();
        });
        w.EndObject();
    });
    w.EndObject();
}

}  // namespace config
