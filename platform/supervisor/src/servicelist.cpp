/*
 * Turns a parsed list document into a ServiceList. parseServiceList reads the dispatcher's restart
 * delay, then hands each entry of "modules" to parseModule. parseModule checks the name and fills
 * enabled, hb, warmup, arguments and environment. splitArguments turns a "config" string into
 * argument words, and baseName gives the part after the last slash, which keys the duplicate
 * check. Faults are written into problems as text: an entry that cannot be run is skipped while
 * the others still load, and a lesser fault falls back to a default.
 */
#include "servicelist.h"

#include <cmath>
#include <set>

namespace sup {

// Walks the text once with index i, building word, and each branch moves i past what it used.
// Example: a "b c" '' gives three words, a, b c and an empty word, because quotes set inWord even
// with no content. On any error out is cleared, so a caller never sees part of a split.
bool splitArguments(const std::string& text, std::vector<std::string>& out, std::string& error)
{
    out.clear();
    std::string word;
    bool inWord = false;  // "" is a word of its own, so track presence apart from content
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (inWord) {
                out.push_back(word);
                word.clear();
                inWord = false;
            }
            ++i;
        } else if (c == '"') {
            inWord = true;
            ++i;
            bool closed = false;
            while (i < n) {
                char d = text[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                // Only these four characters are escaped inside double quotes; any other backslash
                // stays as written, so "a\n" gives a, a backslash and n.
                if (d == '\\' && i + 1 < n &&
                    (text[i + 1] == '"' || text[i + 1] == '\\' || text[i + 1] == '$' || text[i + 1] == '`')) {
                    word += text[i + 1];
                    i += 2;
                    continue;
                }
                word += d;
                ++i;
            }
            if (!closed) {
                error = "unterminated double quote";
                out.clear();
                return false;
            }
        } else if (c == '\'') {
            inWord = true;
            // Single quotes have no escapes: the word takes everything up to the next single
            // quote.
            size_t end = text.find('\'', i + 1);
            if (end == std::string::npos) {
                error = "unterminated single quote";
                out.clear();
                return false;
            }
            word.append(text, i + 1, end - i - 1);
            i = end + 1;
        } else if (c == '\\') {
            // A backslash as the last character has nothing to escape, so it is an error rather
            // than being dropped.
            if (i + 1 >= n) {
                error = "trailing backslash";
                out.clear();
                return false;
            }
            inWord = true;
            if (text[i + 1] != '\n') {  // backslash-newline joins lines, as in a shell
                word += text[i + 1];
            }
            i += 2;
        } else {
            inWord = true;
            word += c;
            ++i;
        }
    }
    if (inWord) {
        out.push_back(word);
    }
    return true;
}

std::string baseName(const std::string& name)
{
    // Example: "/usr/sbin/snmpd" gives "snmpd", "snmpd" has no slash and comes back whole, and
    // "/opt/" gives an empty string, which parseModule rejects.
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

namespace {

// A duration in seconds: a finite number, not negative.
bool readSeconds(const cJSON* item, double& out)
{
    // cJSON_IsNumber is false for a missing (null) item, so absence fails here as well as NaN,
    // infinities and negatives.
    if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble) || item->valuedouble < 0) {
        return false;
    }
    out = item->valuedouble;
    return true;
}

// One module; false when it cannot be run as written.
bool parseModule(const cJSON* item, Module& m, const std::string& where, std::vector<std::string>& problems)
{
    if (!cJSON_IsObject(item)) {
        problems.push_back(where + ": not an object");
        return false;
    }
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(item, "name");
    if (!cJSON_IsString(name) || !name->valuestring || !*name->valuestring) {
        problems.push_back(where + ": \"name\" missing or not a string");
        return false;
    }
    m.name = name->valuestring;
    const std::string label = where + " (" + m.name + ")";
    // A relative path such as "bin/x" is refused; a name without a slash counts as a program name,
    // and one that starts with '/' is used as written.
    if (m.name.find('/') != std::string::npos && m.name[0] != '/') {
        problems.push_back(label + ": \"name\" must be an absolute path or a program name");
        return false;
    }
    if (baseName(m.name).empty()) {
        problems.push_back(label + ": \"name\" ends in a slash");
        return false;
    }

    // A fault in enabled keeps the entry in the list but turns it off, so it is listed yet not
    // run.
    const cJSON* enabled = cJSON_GetObjectItemCaseSensitive(item, "enabled");
    if (cJSON_IsBool(enabled)) {
        m.enabled = cJSON_IsTrue(enabled);
    } else {
        problems.push_back(label + ": \"enabled\" missing or not true/false; not run");
        m.enabled = false;
    }

    // A bad heartbeat time must not keep a service from running: it runs unwatched.
    const cJSON* hb = cJSON_GetObjectItemCaseSensitive(item, "hb");
    if (!readSeconds(hb, m.hb)) {
        problems.push_back(label + ": \"hb\" missing or not a number of seconds; heartbeat not watched");
        m.hb = 0;
    }
    const cJSON* warmup = cJSON_GetObjectItemCaseSensitive(item, "warmup");
    // warmup is optional: when absent it keeps its default of 0, and when present but invalid it
    // is reported and reset to 0.
    if (warmup && !readSeconds(warmup, m.warmup)) {
        problems.push_back(label + ": \"warmup\" is not a number of seconds; ignored");
        m.warmup = 0;
    }

    const cJSON* config = cJSON_GetObjectItemCaseSensitive(item, "config");
    if (cJSON_IsString(config)) {
        std::string error;
        // args is filled directly by the split; on failure splitArguments clears it and the whole
        // entry is dropped.
        if (!splitArguments(config->valuestring ? config->valuestring : "", m.args, error)) {
            problems.push_back(label + ": \"config\": " + error);
            return false;
        }
    } else if (cJSON_IsArray(config)) {
        // Our own extension: arguments already split.
        const cJSON* arg = nullptr;
        cJSON_ArrayForEach(arg, config)
        {
            if (!cJSON_IsString(arg)) {
                problems.push_back(label + ": \"config\" list holds a non-string");
                return false;
            }
            m.args.push_back(arg->valuestring);
        }
    } else if (cJSON_IsObject(config)) {
        // An empty object {}, null or a missing "config" all mean no arguments after the program
        // name.
        if (config->child) {
            problems.push_back(label + ": \"config\" object is not empty; only {} means no arguments");
            return false;
        }
    } else if (config && !cJSON_IsNull(config)) {
        problems.push_back(label + ": \"config\" is neither a string nor {}");
        return false;
    }

    const cJSON* env = cJSON_GetObjectItemCaseSensitive(item, "env");
    if (env && !cJSON_IsArray(env)) {
        problems.push_back(label + ": \"env\" is not a list; ignored");
    } else if (env) {
        int index = 0;
        const cJSON* var = nullptr;
        cJSON_ArrayForEach(var, env)
        {
            const cJSON* key = cJSON_GetObjectItemCaseSensitive(var, "key");
            const cJSON* val = cJSON_GetObjectItemCaseSensitive(var, "val");
            // A faulty env entry is skipped on its own; the other entries and the module are kept.
            // index counts every entry, so the reported number is the entry's position.
            if (!cJSON_IsString(key) || !cJSON_IsString(val) || !*key->valuestring ||
                std::string(key->valuestring).find('=') != std::string::npos) {
                problems.push_back(label + ": \"env\" entry " + std::to_string(index) +
                                   " needs a \"key\" without '=' and a string \"val\"; ignored");
            } else {
                m.env.emplace_back(key->valuestring, val->valuestring);
            }
            ++index;
        }
    }
    return true;
}

}  // namespace

bool parseServiceList(const cJSON* root, ServiceList& out, std::vector<std::string>& problems)
{
    // Resetting first gives restartDelay its default of 5 whenever proc_rst_s is absent.
    out = ServiceList{};
    const cJSON* config = cJSON_GetObjectItemCaseSensitive(root, "config");
    if (!cJSON_IsObject(config)) {
        problems.push_back("no \"config\" object");
        return false;
    }
    const cJSON* dispatcher = cJSON_GetObjectItemCaseSensitive(config, "dispatcher");
    // With no "dispatcher" object, dispatcher is null and so is rst, so the default delay stays
    // without a problem being reported.
    const cJSON* rst = cJSON_GetObjectItemCaseSensitive(dispatcher, "proc_rst_s");
    if (rst && !readSeconds(rst, out.restartDelay)) {
        problems.push_back("\"proc_rst_s\" is not a number of seconds; using 5");
        out.restartDelay = 5;
    }
    const cJSON* modules = cJSON_GetObjectItemCaseSensitive(config, "modules");
    if (!cJSON_IsArray(modules)) {
        problems.push_back("no \"modules\" list");
        return false;
    }
    std::set<std::string> seen;
    int index = 0;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, modules)
    {
        Module m;
        // where counts every entry, including those left out, so each message points at the
        // entry's position in the list.
        std::string where = "module " + std::to_string(index++);
        // An entry rejected here never claims its base name, so a later valid entry with that name
        // is still kept.
        if (!parseModule(item, m, where, problems)) {
            continue;
        }
        // Heartbeats are named after the base name, so two entries with the
        // same base name could not be told apart.
        if (!seen.insert(baseName(m.name)).second) {
            problems.push_back(where + " (" + m.name + "): a module named " + baseName(m.name) +
                               " is listed before; left out");
            continue;
        }
        out.modules.push_back(std::move(m));
    }
    // True even when every module was left out: an empty list is usable and stops all running
    // services.
    return true;
}

}  // namespace sup
