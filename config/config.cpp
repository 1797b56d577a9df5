// The configuration object: locked getters, changes by name, reset and fixed texts.
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "foundation/utilities.h"

config gConfig;
std::atomic<bool> gRestartPending{false};

// Each getter copies element 0 under the lock, or gives the default from the option list when no
// value is set. The scope, deferred and cb columns are not used here.
#define WAVEHUB_GETTER_DEF(key, getter, kind, def, scope, deferred, cb)     \
    optionKinds::kind::type config::getter() {                              \
        stackLock sl(*this);                                                \
        return optionValue(m_##key, 0, optionKinds::kind::type(def));       \
    }
WAVEHUB_SINGLE_OPTIONS(WAVEHUB_GETTER_DEF)
#undef WAVEHUB_GETTER_DEF

std::string config::djcipher(uint32_t index) {
    stackLock sl(*this);
    return optionValue(m_djcipher, index, installSourcePassword());
}

// The caller holds the lock. Without any outprotocol value there is still one endpoint.
uint32_t config::endpointCountLocked() const {
    return m_outprotocol.empty() ? 1u : static_cast<uint32_t>(m_outprotocol.size());
}

uint32_t config::endpointCount() {
    stackLock sl(*this);
    return endpointCountLocked();
}

std::string config::logFile() {
    stackLock sl(*this);
    // log counts as on when it is not set, so an empty configuration logs to the default path.
    if (!optionValue(m_log, 0, true)) return std::string();
    return optionValue(m_logfile, 0, std::string("/tmp/wavehub.log"));
}

bool config::screenLog() {
    stackLock sl(*this);
    // log is the master switch: screenlog on with log off gives false.
    return optionValue(m_screenlog, 0, true) && optionValue(m_log, 0, true);
}

std::string config::configFileName() {
    stackLock sl(*this);
    return m_configFileNames.empty() ? std::string() : m_configFileNames[0];
}

std::vector<std::string> config::loadMessages() {
    stackLock sl(*this);
    return m_loadMessages;
}

// The reference points into optionTable, which does not change after construction, so callers may
// keep its address, as setOptionList does.
const config::optionMap::value_type &config::standardRow(const std::string &key) const {
    auto i = optionTable.find(key);
    if (i == optionTable.end()) throw std::runtime_error("Unknown option " + key);
    if (i->second.m_scope != scopeGlobal)
        throw std::runtime_error("The option " + key + " is not a standard option");
    return *i;
}

// The formatter runs with the configuration locked. An unknown name throws, and the text gathered
// so far is lost.
std::string config::getOptionList(const std::vector<std::string> &names, const optionFormatter &formatter) {
    stackLock sl(*this);
    std::string result;
    for (const std::string &name : names) {
        const auto &row = standardRow(name);
        auto p = m_pendingChanges.find(name);
        if (p != m_pendingChanges.end())
            result += formatter(row, p->second);
        else
            result += formatter(row, (this->*row.second.m_valueString)(0));
    }
    return result;
}

// The first pass converts the values, the second stores them in order, so when a key comes twice
// the later value stands.
void config::setOptionList(const std::vector<std::pair<std::string, std::string>> &changes) {
    stackLock sl(*this);

    // Every pair is checked first, so a refused one leaves everything as it was.
    std::vector<const optionMap::value_type *> rows;
    std::vector<std::string> values; // as the option writes them back
    rows.reserve(changes.size());
    values.reserve(changes.size());
    for (const auto &c : changes) {
        const optionMap::value_type &row = standardRow(c.first);
        rows.push_back(&row);
        // A line break would add lines to the configuration file when it is written back.
        if (c.second.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            throw std::runtime_error("The option " + c.first + " cannot hold a line break or NUL");
        std::string canonical;
        const std::string why = (this->*row.second.m_check)(c.second, canonical);
        if (!why.empty()) throw std::runtime_error("The option " + c.first + " cannot take " + shownValue(c.second) + ": " + why);
        // Written back, the value must come back at the next start.
        if (!lineFits(c.first, canonical))
            throw std::runtime_error("The option " + c.first + " cannot take a value of " + tos(canonical.size()) +
                                     " bytes: a line of the configuration file holds at most " +
                                     tos(maxLineLength) + " bytes");
        // The same index in changes, rows and values means the same pair.
        values.push_back(canonical);
    }

    std::set<void (*)()> callbacks;
    for (size_t i = 0; i < changes.size(); ++i) {
        const std::string &key = changes[i].first;
        const std::string &value = values[i];
        const optionEntry &e = rows[i]->second;
        // With 5 in force and 7 pending, a new 5 removes the 7.
        if (value == (this->*e.m_valueString)(0)) {
            // Back to the value in force: whatever was waiting for the restart is void.
            m_pendingChanges.erase(key);
        } else if (e.m_deferred) {
            // The value in force stays, so getters go on returning it, and no callback is noted.
            gRestartPending = true;
            m_pendingChanges[key] = value;
        } else {
            (this->*e.m_assign)(0, value);
            // Noted here and run after the loop, so a callback finds all the changes in place.
            callbacks.insert(e.m_onChange);
        }
    }

    // Each distinct callback once, in a fixed order.
    static void (*const order[])() = {
        &config::noChange,       &config::on_serverintrofile,      &config::on_serverbackupfile,
        &config::on_capture,     &config::on_capturereplaygain,    &config::on_djreplaygain,
        &config::on_vuimage,     &config::on_djport,               &config::on_adminport,
        &config::on_flashpolicyserverport, &config::on_flashpolicyfile,
    };
    // A callback runs only if it is named in order: a new one in the option table has to be added
    // there too, or its changes go unannounced. The lock is still held during the calls.
    for (auto cb : order)
        if (callbacks.count(cb)) cb();
}

// Goes straight to the accessor, past the checks and m_pendingChanges of setOptionList.
void config::capture_on() {
    stackLock sl(*this);
    capture_assign(0, "1");
}

void config::capture_off() {
    stackLock sl(*this);
    capture_assign(0, "0");
}

// Each row is reset through its own accessor, so an option added to the table needs no change
// here. Pending changes go too, or getOptionList would still show them in place of the defaults.
void config::resetOptions() {
    stackLock sl(*this);
    for (auto &row : optionTable) (this->*row.second.m_reset)();
    m_loadMessages.clear();
    m_pendingChanges.clear();
    m_refusedEndpointValues.clear();
}

// Built on the first call, so it is ready even for code that runs before main.
const std::string &config::programName() {
    static const std::string name("wavehub");
    return name;
}

std::pair<std::string, std::string> config::versionStrings() { return {"0.2.0.0", "0.0.40.0"}; }

std::string config::bannerNote() { return std::string(); }

// st is read just when stat succeeded, so a missing name gives false.
bool config::isRegularFile(const std::string &name) {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// O_NOCTTY keeps a terminal device named here from becoming the controlling terminal.
bool config::fileExists(const std::string &name) {
    // Without blocking: opening a FIFO that nobody writes would wait for ever, and
    // the start-up with it, deaf to SIGTERM.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // Covers a missing name and one without read permission. A directory opens as well and gives
    // true; isRegularFile tells the two apart.
    if (fd < 0) return false;
    ::close(fd);
    return true;
}
