// The configuration: every option of the program in one object that is its own lock,
// its table of options (key, kind, default, scope, flags, change notification), the
// locked getters through which the rest of the program reads options, changes by name
// for the admin API, loading of the key=value file and writing it back, and the
// endpoint records and manager tables built from the indexed options.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/endpoint_record.h"
#include "config/install_defaults.h"
#include "config/option_list.h"
#include "config/option_types.h"
#include "foundation/threading.h"
#include "config/dj_info.h"

// scopeGlobal options are reachable by name through the admin API; scopeEndpoint
// options hold one value per output endpoint; scopeList options are indexed lists or
// other options that the API does not reach by name.
enum optionScope { scopeGlobal = 0, scopeEndpoint = 1, scopeList = 2 };

class config;

// One row of the option table. The accessors assume the configuration is locked.
struct optionEntry {
    // Stores the text, converted to the option's kind, at the index (element 0 for a
    // single-valued option). Returns "" when stored; otherwise why the text is no value
    // of the option ("not a whole number", "outside 1 to 65535"), and nothing is stored.
    std::string (config::*m_assign)(uint32_t, const std::string &) = nullptr;
    std::string (config::*m_valueString)(uint32_t) const = nullptr;
    uint32_t (config::*m_count)() const = nullptr;
    bool (config::*m_isMulti)() const = nullptr;
    std::string (config::*m_defaultString)() const = nullptr;
    void (config::*m_reset)() = nullptr;
    void (*m_onChange)() = nullptr;
    bool m_deferred = true;
    int m_scope = scopeList;
    // The assign accessor's reading without storing: "" and the value as it would be
    // written back in canonical, or why the text is refused. Needs no lock.
    std::string (config::*m_check)(const std::string &, std::string &) const = nullptr;
};

// Set when a change waits for the next run (a deferred option, an endpoint); cleared
// by the application service when a run starts; reported by the admin API.
extern std::atomic<bool> gRestartPending;

class config : public Vantor_namespace::mutex {
public:
    using optionMap = std::map<std::string, optionEntry>;
    using playlistTable = std::map<std::string, std::string>; // name -> playlist file path
    using djTable = std::map<std::string, DJInfo>;            // login -> account
    // Formats one option for getOptions: the table row (key and entry) and the value text.
    using optionFormatter = std::function<std::string(const optionMap::value_type &, const std::string &)>;

    // Indexes of the configuration file's keys above this are refused.
    static constexpr uint32_t maxKeyIndex = 4095;
    // Include files nested deeper than this are not read.
    static constexpr int maxIncludeDepth = 8;
    // Files read by one load, the named file and its includes together; further
    // includes are skipped.
    static constexpr int maxLoadFiles = 64;
    // A configuration line longer than this (its line feed aside) is not loaded: a
    // file without line ends cannot take all memory.
    static constexpr size_t maxLineLength = 1048576;

    config();
    ~config() override;
    config(const config &) = delete;
    config &operator=(const config &) = delete;

    // The table, built by the constructor and never changed afterwards, so it is read
    // without the lock; its accessors need the lock.
    const optionMap &table() const { return optionTable; }

    // ---- Locked getters: one per single-valued option, named by its key (`public`
    // is _public). Any thread, any time; each returns a copy.
#define WAVEHUB_GETTER_DECL(key, getter, kind, def, scope, deferred, cb) optionKinds::kind::type getter();
    WAVEHUB_SINGLE_OPTIONS(WAVEHUB_GETTER_DECL)
#undef WAVEHUB_GETTER_DECL

    // djcipher's value at the index, or its default.
    std::string djcipher(uint32_t index);
    // The number of values of outprotocol; 1 when it has none.
    uint32_t endpointCount();
    // logfile while log is on, else empty.
    std::string logFile();
    // screenlog and log both on.
    bool screenLog();
    // The file named on the command line (empty when none was); includes do not change it.
    std::string configFileName();
    // The messages of the last load, in order ("[CONFIG] ..."); logged as warnings by
    // the application service when a run starts.
    std::vector<std::string> loadMessages();

    // ---- By name, for the admin API. Names are case-sensitive keys; both throw
    // std::runtime_error "Unknown option " + key, and "The option " + key + " is not a
    // standard option" for a row whose scope is not scopeGlobal.

    // The formatter's results, one per name in order, with a pending value shown in
    // place of the value in force.
    template <class It>
    std::string getOptions(It first, It last, const optionFormatter &formatter) {
        std::vector<std::string> names;
        for (; first != last; ++first) names.emplace_back(*first);
        return getOptionList(names, formatter);
    }
    std::string getOptionList(const std::vector<std::string> &names, const optionFormatter &formatter);

    // All or nothing: every pair is checked before anything changes. A value equal to
    // the one in force (compared as the option writes its values back, so "05" is 5)
    // drops any pending value of the key; a deferred option's change is held as
    // pending and sets gRestartPending; any other change is applied and each distinct
    // change callback then runs once. A value holding CR, LF or NUL is refused ("The
    // option " + key + " cannot hold a line break or NUL"), as is a value that is none
    // of the option ("The option " + key + " cannot take " + value + ": " + reason), and
    // one too long for a line of the configuration file (lineFits).
    template <class It>
    void setOptions(It first, It last) {
        std::vector<std::pair<std::string, std::string>> changes;
        for (; first != last; ++first) changes.emplace_back(first->first, first->second);
        setOptionList(changes);
    }
    void setOptionList(const std::vector<std::pair<std::string, std::string>> &changes);

    // The admin API's capture switch: capture becomes 1 or 0 (no callback).
    void capture_on();
    void capture_off();

    // Every option back to its default; load messages and pending changes emptied.
    // The configuration file name stays until the next load.
    void resetOptions();

    // ---- Configuration file.

    // words: the command-line words after the mode word. None: nothing is loaded.
    // Otherwise the first names the file, which is loaded; the other words are
    // returned (the service refuses them).
    std::vector<std::string> loadConfig(const std::vector<std::string> &words);
    // Loads one file with its includes, then settles the endpoint names, the log
    // switch and reports unusable playlist entries.
    void loadConfigFile(const std::string &name);

    // Writes the whole configuration back into configFileName(), through a temporary
    // file in the same directory that replaces it only when every byte was written.
    // The playlist and DJ tables are the managers' (copied before this call, without
    // the configuration locked); the overload without them writes the tables built
    // from the configuration. Throws "Cannot open config file " + name + " for
    // writing" or "I/O error writing to file " + name; the old file is then untouched.
    void writeConfig(const playlistTable &playlists, const djTable &djs);
    void writeConfig();
    // True when key=value, as the writer puts it, is a line the loader reads back.
    static bool lineFits(const std::string &key, const std::string &value);
    // key=value and a line feed; throws "I/O error writing to file " + name when a
    // write fails, and refuses a value with a line feed (it would add a line) or one
    // too long for a line. A value with blanks at its ends, or in double quotes, is
    // written in double quotes, which the loader takes off again.
    static void writeConfigLine(const std::string &key, const std::string &value, FILE *f,
                                const std::string &name);

    // ---- Endpoints and manager tables.

    // A value of an endpoint's key that the last load refused and no later line of the
    // same key and index replaced: the key with its index ("bitrate_0"), the value as
    // written, and why, with the line that gave it. Such an endpoint must not start on
    // the value kept in its place. A refused outprotocol_N still counts endpoint N.
    struct refusedValue {
        std::string key, value, reason;
    };
    // The refused values of endpoint index, in key order; none for a good endpoint.
    std::vector<refusedValue> refusedEndpointValues(uint32_t index);

    void getEndpoints(std::vector<endpointRecord> &out);
    void getEndpointList(std::list<endpointRecord> &out);
    std::list<endpointRecord> getEndpointList();
    // Changes the endpoint of that name, or adds it after the last one; sets
    // gRestartPending. Throws std::runtime_error, changing nothing, when a text field
    // holds CR, LF or NUL or is too long for a line of the file (lineFits), or when a
    // new endpoint's index would be beyond maxKeyIndex.
    void setEndpoint(const endpointRecord &record);
    // Removes the endpoint of that name (an unnamed one is "endpoint" + index) and moves
    // the later ones down; false for an unknown name or when it is the only one.
    bool deleteEndpoint(const std::string &name, endpointRecord &removed);
    // Accounts for the djlogin indexes the configuration set, keyed by login.
    djTable djTableFromConfig();
    // Playlists by name; entries with an empty name or path are skipped.
    playlistTable playlistTableFromConfig();

    // ---- Fixed texts.
    static const std::string &programName();
    // (version text, build text).
    static std::pair<std::string, std::string> versionStrings();
    static std::string bannerNote();
    // True when the file can be opened for reading (tried without blocking).
    static bool fileExists(const std::string &name);
    // True when the name is a regular file (after symbolic links): not a directory,
    // device or FIFO.
    static bool isRegularFile(const std::string &name);

    // ---- Change callbacks: each pushes its message codes onto gMainMessageQueue
    // (dropped when no run's queue exists).
    static void noChange();
    static void on_capture();
    static void on_adminport();
    static void on_djport();
    static void on_vuimage();
    static void on_djreplaygain();
    static void on_capturereplaygain();
    static void on_flashpolicyserverport();
    static void on_flashpolicyfile();
    static void on_serverbackupfile();
    static void on_serverintrofile();

private:
    optionMap optionTable;
    std::vector<std::string> m_loadMessages;
    std::map<std::string, std::string> m_pendingChanges;

#define WAVEHUB_OPTION_MEMBERS(key, kind)                                 \
    std::vector<optionKinds::kind::type> m_##key;                         \
    std::string key##_assign(uint32_t index, const std::string &text);    \
    std::string key##_check(const std::string &text, std::string &canonical) const; \
    std::string key##_valueString(uint32_t index) const;                  \
    uint32_t key##_count() const;                                         \
    bool key##_isMulti() const;                                           \
    std::string key##_defaultString() const;                              \
    void key##_reset();
#define WAVEHUB_SINGLE_MEMBERS(key, getter, kind, def, scope, deferred, cb) WAVEHUB_OPTION_MEMBERS(key, kind)
#define WAVEHUB_MULTI_MEMBERS(key, kind, def, scope, deferred, cb) \
    WAVEHUB_OPTION_MEMBERS(key, kind)                              \
    void key##_set(uint32_t index, const optionKinds::kind::type &value);
    WAVEHUB_SINGLE_OPTIONS(WAVEHUB_SINGLE_MEMBERS)
    WAVEHUB_MULTI_OPTIONS(WAVEHUB_MULTI_MEMBERS)
#undef WAVEHUB_MULTI_MEMBERS
#undef WAVEHUB_SINGLE_MEMBERS
#undef WAVEHUB_OPTION_MEMBERS

    // Endpoint index -> option key -> the refused value (refusedEndpointValues).
    std::map<uint32_t, std::map<std::string, refusedValue>> m_refusedEndpointValues;

    // The djlogin indexes that were given a value, so that a gap in the list (filled
    // with the default login) never becomes an account.
    std::set<uint32_t> m_djloginGiven;

    std::vector<std::string> m_configFileNames;
    int m_filesLoaded = 0; // files opened by the load in progress

    // Unlocked helpers; the caller holds the lock.
    const optionMap::value_type &standardRow(const std::string &key) const;
    uint32_t endpointCountLocked() const;
    void readEndpoint(endpointRecord &out, uint32_t index) const;
    void writeEndpoint(const endpointRecord &record, uint32_t index);
    // False when the file could not be opened.
    bool loadOneFile(const std::string &name, int depth);
    void loadLine(std::string line, int lineNo, int depth, const std::string &file);
    void settleAfterLoad();
    void writeAllLines(FILE *f, const std::string &name, const playlistTable &playlists, const djTable &djs);
};

extern config gConfig;
