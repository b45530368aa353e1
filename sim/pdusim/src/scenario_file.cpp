/*
 * Turns a scenario file into one JSON text with its "extends" chain resolved. scenarioFileText
 * reads and parses the file, and only an object that has an "extends" key goes on to merged.
 * merged loads the named base from the same folder, resolving that base's own "extends" first,
 * then lays the child's top-level keys over it. Failures leave a null Json and a reason in err,
 * and each level passes them straight up.
 */
#include "scenario_file.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace pdusim {

namespace {

struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

constexpr int kExtendsDepthMax = 4;

std::string readFile(const std::string& path, std::string& err)
{
    std::ifstream f(path);
    if (!f) {
        err = "can't read scenario " + path;
        return {};
    }
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Expects err empty on entry, as scenarioFileText clears it, since a non-empty err after readFile
// is taken as failure. depth counts hops: depth 0 to 3 may recurse, so at most four bases sit
// below the top file.
Json merged(const std::string& path, std::string& err, int depth)
{
    const std::string text = readFile(path, err);
    if (!err.empty()) return nullptr;
    Json root(cJSON_Parse(text.c_str()));
    if (!root) {
        err = "scenario " + path + " is not valid JSON";
        return nullptr;
    }
    const cJSON* base = cJSON_GetObjectItemCaseSensitive(root.get(), "extends");
    if (!base) return root;
    // The base name has no folder part, so "base" in "s/x.json" becomes "s/base.json".
    if (!cJSON_IsString(base) || !*base->valuestring || std::strchr(base->valuestring, '/')) {
        err = path + ": \"extends\" names a scenario of the same folder";
        return nullptr;
    }
    if (depth >= kExtendsDepthMax) {
        err = path + ": scenarios extend each other too deep";
        return nullptr;
    }
    const size_t slash = path.rfind('/');
    // A path without a slash resolves its base in the current folder: "x.json" extending "b" reads
    // "./b.json".
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    Json out = merged(folder + "/" + base->valuestring + ".json", err, depth + 1);
    if (!out) return nullptr;
    if (!cJSON_IsObject(out.get())) {
        err = path + ": the scenario it extends is not a JSON object";
        return nullptr;
    }
    // The overlay is whole values at the top level only: a child's "cameras" replaces the base's
    // list and is not merged into it.
    for (const cJSON* item = root->child; item; item = item->next) {
        if (!item->string || std::strcmp(item->string, "extends") == 0) continue;
        // The copy is needed because root is freed on return; out then owns the copy.
        cJSON* copy = cJSON_Duplicate(item, true);
        if (!copy) {
            err = "scenario " + path + ": out of memory";
            return nullptr;
        }
        if (cJSON_HasObjectItem(out.get(), item->string))
            cJSON_ReplaceItemInObjectCaseSensitive(out.get(), item->string, copy);
        else
            cJSON_AddItemToObject(out.get(), item->string, copy);
    }
    return out;
}

}  // namespace

std::string scenarioFileText(const std::string& path, std::string& err)
{
    err.clear();
    std::string text = readFile(path, err);
    if (!err.empty()) return {};
    Json root(cJSON_Parse(text.c_str()));
    // Not JSON, or extending nothing: as it stands (its reader says what is wrong with it).
    if (!root || !cJSON_IsObject(root.get()) || !cJSON_GetObjectItemCaseSensitive(root.get(), "extends")) return text;
    // merged reads and parses the file again itself, so root above serves only to decide.
    Json out = merged(path, err, 0);
    if (!out) return {};
    std::unique_ptr<char, decltype(&std::free)> printed(cJSON_PrintUnformatted(out.get()), &std::free);
    if (!printed) {
        err = "scenario " + path + ": out of memory";
        return {};
    }
    // Copied into the returned string before printed releases the buffer.
    return printed.get();
}

}  // namespace pdusim
